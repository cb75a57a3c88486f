// The emulated CPU: every process one Unicorn engine, whose memory map is its address space,
// its threads switched inside the kernel-call hook and the loop switching between engines.
// Time is counted in guest instructions only, at block boundaries by the block hook (or by
// Unicorn itself when slices may end at any instruction), so a run is a pure function of its
// images, inputs and seed. Nothing outside this folder sees Unicorn.
#pragma once

#include <unicorn/unicorn.h>

#include <map>
#include <vector>

#include "kernel/kernel.h"

namespace sim {

class EmulatedCpu;

uint32_t reg(uc_engine* uc, int id);
void save_regs(uc_engine* uc, Thread& t);
void load_regs(uc_engine* uc, const Thread& t, bool with_eip);

// An engine's memory as an address space maps it: host memory of the address space's, mapped
// into the engine at its guest address. An engine with no process around it (a benchmark's
// bare twin) maps through it too.
class EngineMemory final : public MemoryBacking {
 public:
  explicit EngineMemory(uc_engine* uc) : uc_(uc) {}
  bool map(const Region& r) override;
  void unmap(uint32_t start, uint32_t size) override;
  void forget_code(uint32_t start, uint32_t size) override;

 private:
  uc_engine* uc_;
};

// A process's engine, its hooks, and what they record.
class EmulatedProcess final : public ProcessCpu {
 public:
  EmulatedProcess(EmulatedCpu& cpu, Process& p);
  ~EmulatedProcess() override;
  EmulatedProcess(const EmulatedProcess&) = delete;
  EmulatedProcess& operator=(const EmulatedProcess&) = delete;

  bool map(const Region& r) override { return EngineMemory(uc_).map(r); }
  void unmap(uint32_t start, uint32_t size) override { EngineMemory(uc_).unmap(start, size); }
  void forget_code(uint32_t start, uint32_t size) override { EngineMemory(uc_).forget_code(start, size); }

  CpuState return_state(const Thread& t) const override;
  void watch(uint32_t addr) override;
  const std::vector<uint32_t>& entered() const override { return entered_; }
  void watch_lock_return(uint32_t addr) override { lock_return_ = addr; }
  void follow(Watcher* w) override;
  uintptr_t watch_access(uint32_t begin, uint32_t last, bool reads, bool writes, Watcher& w) override;
  void drop_watch(uintptr_t watch) override;
  void take_registers(Thread& t) const override { save_regs(uc_, t); }
  bool float_registers(const Thread& t, FloatRegisters& f) const override;  // watches.cc
  void record_edges(uint8_t* map) override;
  void record_compares(Process::CompareSink sink) override;
  void record_blocks(std::map<uint32_t, uint32_t>* blocks) override { blocks_ = blocks; }
  void save() override;
  void restore() override;
  // The code the engine translated goes, region by region, so that code translated again
  // carries the hooks there are now (watches.cc).
  void drop_translations();

  uc_engine* engine() const { return uc_; }

  // The hooks (engine.cc; coverage.cc for compares and edges). Those that run at every guest
  // block or compare are left out of UBSan's dynamic-type check: this class has a vtable, and
  // the check of each member access would cost more than the hook itself (fuzzing ran at half
  // its speed with it).
#define ARCVOL_PER_BLOCK __attribute__((no_sanitize("vptr")))
  ARCVOL_PER_BLOCK static void on_block(uc_engine* uc, uint64_t address, uint32_t, void* user);
  static void on_observed_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  [[gnu::noinline]] ARCVOL_PER_BLOCK static void on_new_block(uc_engine* uc, uint64_t address, EmulatedProcess& e);
  [[gnu::noinline]] ARCVOL_PER_BLOCK static void after_block_count(EmulatedProcess& e, uint64_t address);
  static bool on_bad_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
  ARCVOL_PER_BLOCK static void on_compare(uc_engine* uc, uint64_t address, uint64_t a, uint64_t b, uint32_t bits,
                                          void* user);
  static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user);  // watches.cc
  static void on_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
  ARCVOL_PER_BLOCK void count_edge(uint32_t address);
  ARCVOL_PER_BLOCK void record_block(uint32_t address, uint32_t size);
#undef ARCVOL_PER_BLOCK

  // The block hook's fast path reads these first.
  Machine::Meter* meter_;
  // The count at which a block leaves the block hook's fast path for after_block_count: the
  // meter's deadline, or 0 while a watch or a recording wants every block. One comparison
  // then serves both.
  static constexpr uint64_t kEveryBlock = 0;
  const uint64_t* block_deadline_;
  void watch_every_block(bool on) { block_deadline_ = on ? &kEveryBlock : &meter_->deadline; }
  bool watches_every_block() const { return block_deadline_ == &kEveryBlock; }
  EmulatedCpu& cpu_;
  Process& p_;
  uc_engine* uc_ = nullptr;
  std::vector<uint32_t> watched_, entered_;
  uint8_t* edge_map_ = nullptr;
  uint32_t previous_block_ = 0;  // its hash, shifted, as AFL keeps it
  Process::CompareSink compare_sink_ = nullptr;
  uc_hook compare_hook_ = 0;                        // the engine's hook that calls it
  std::map<uint32_t, uint32_t>* blocks_ = nullptr;  // executed blocks, start to size, when recorded
  uint32_t lock_return_ = 0;                        // the return of its spin-lock helper, 0 for none
  Watcher* follower_ = nullptr;                     // told of every instruction
  uc_hook code_hook_ = 0;                           // the engine's hook that tells it
  struct Saved {
    bool watching = false;
    uint32_t previous_block = 0, lock_return = 0;
    std::vector<uint32_t> watched, entered;
    uint8_t* edge_map = nullptr;
    uc_context* context = nullptr;  // the engine's processor state, beyond the threads' registers
  } saved_;
  struct BlockCount {
    uint32_t addr;
    uint32_t icount;
  };
  BlockCount block_counts_[4096] = {};  // instructions per translated block, by address
};

class EmulatedCpu final : public GuestCpu {
 public:
  explicit EmulatedCpu(Machine::Kernel& kernel) : k(kernel) {}
  static constexpr CpuCapabilities kCan{.counts_instructions = true,
                                        .preempts_anywhere = true,
                                        .privileged_code = true,
                                        .watches = true,
                                        .snapshots = true,
                                        .records_blocks = true};
  CpuCapabilities capabilities() const override { return kCan; }
  void open(Process& p, const ProcessOptions& options) override;
  RunResult run() override;
  void restored() override {
    in_bootstrap = false;
    bad_address = 0;
  }

  using After = Machine::Kernel::After;
  void after_engine_stop(Process& p, uc_err e);
  void kernel_call(Process& p, Thread& t);
  void switch_away(Process& p);
  void begin_slice();
  void slice_over(Process& p);
  bool spun_for_good(Process& p, Thread& t);  // t on the engine
  // With preemption anywhere, Unicorn itself ends each run after a slice of instructions. Its
  // counting hook has to be there before any code is translated, so every run of such an
  // engine passes a count, the first (the start-up stub) included.
  size_t engine_count() { return k.options().preempt_anywhere ? size_t(k.next_slice()) : 0; }
  static EmulatedProcess& of(Process& p) { return static_cast<EmulatedProcess&>(p.cpu()); }

  Machine::Kernel& k;
  bool in_bootstrap = false;
  uint32_t bad_address = 0;  // where the last refused access went
};

}  // namespace sim
