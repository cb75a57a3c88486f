// Inside the machine: the stand-in kernel that Machine and Process front, over two CPUs.
// kernel.cc holds its processes and threads, kernel_calls.cc the kernel-call table and the RPC
// service; cpu/emulated/engine.cc runs guests on Unicorn, cpu/native/ on the host processor.
#pragma once

#include <unicorn/unicorn.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine.h"
#include "memory.h"
#include "native_cpu.h"

namespace sim {

struct Process::Memory : AddressSpace {
  using AddressSpace::AddressSpace;
};

inline constexpr uint32_t kMaxName = 256;         // longest RPC name, terminator included
inline constexpr uint32_t kMaxSerial = 1u << 16;  // longest serial_print text
// Address spaces one process may make in its life. Each is an engine, or on the native machine
// a host process with its descriptors, that nothing gives back while the machine runs:
// create_proc makes a process of a space without freeing anything, so a space counts whether
// or not it became a process. A loader needs one per program it starts.
inline constexpr uint32_t kMaxSpaces = 16;

std::string hex(uint32_t v);
const char* exception_name(uint32_t vector);
uint32_t reg(uc_engine* uc, int id);
void save_regs(uc_engine* uc, Thread& t);
void load_regs(uc_engine* uc, const Thread& t, bool with_eip);

struct Machine::Kernel {
  Machine& m;
  std::map<int, std::unique_ptr<Process>> procs;
  std::map<int, NativeService*> natives;
  std::map<uint32_t, std::unique_ptr<Process>> spaces;  // new_address_space handles
  uint32_t next_space = 1;
  std::deque<Thread*> ready;
  std::mt19937_64 rng;
  int next_pid = 3;
  bool stop_loop = false;  // the awaited call returned
  Thread* awaited = nullptr;
  bool budget_spent = false;
  std::vector<uint8_t> phys;  // physical memory that map_phys makes visible
  bool in_bootstrap = false;
  uint32_t bad_address = 0;  // where the last refused access went
  uint64_t rpcs_sent = 0;

  explicit Kernel(Machine& machine) : m(machine) {}

  // A process's __pthread_spin_lock_helper, and what its return has seen: each lock word taken
  // through it, how often, and by whom last.
  struct LockHelper {
    struct Taken {
      uint64_t takes = 0;
      int tid = 0;
      uint32_t from[3] = {};  // return addresses at the take, innermost first
    };
    Process* p = nullptr;
    uint32_t start = 0, ret = 0;  // a thread in [start, ret) spins; at ret it has the lock
    std::unordered_map<uint32_t, Taken> taken;
    uint64_t takes_of(uint32_t lock) const {
      auto it = taken.find(lock);
      return it == taken.end() ? 0 : it->second.takes;
    }
  };
  std::map<const Process*, std::unique_ptr<LockHelper>> lock_helpers;
  bool deadlocked = false;  // the last run ended in a spin-lock deadlock

  void trace(const Process& p, const Thread* t, const std::string& line);
  void trace_native(int pid, const std::string& line);
  std::string describe(const std::string& name, int server, bool reply, const Bytes& b);
  void report(const Process& p, const Thread* t, const std::string& text);
  template <typename F>
  void notify(F&& tell) {
    for (RunObserver* o : m.observers_) tell(*o);
  }

  // Processes and threads (kernel.cc).
  std::unique_ptr<Process> make_process(int pid, ElfImage image, ProcessOptions options);
  Process* process(int pid);
  Thread* new_thread(Process& p, Thread::Role role, uint32_t eip, const std::vector<uint32_t>& args,
                     uint32_t return_to);
  void make_ready(Thread* t);
  void end_thread(Thread* t);
  void kill(Process& p, Thread* t, const std::string& what, uint32_t eip, uint32_t address = 0);
  bool guest_string(const Process& p, uint32_t addr, uint32_t max, std::string& out);
  bool guest_bytes(const Process& p, uint32_t addr, uint32_t size, Bytes& out);
  static void let_go_of(const uint8_t* bytes, uint32_t size);

  // The run loop (kernel.cc: one for each CPU), and the emulated CPU's engine and its hooks
  // (cpu/emulated/engine.cc).
  RunResult run();
  Thread* take_ready();
  void open_emulated(Process& p, const ProcessOptions& options);
  RunResult run_emulated();
  void after_engine_stop(Process& p, uc_err e);
  bool returned_to_kernel(Process& p, Thread* t, uint32_t eip);
  void call_returned(Process& p, Thread* t);
  int64_t next_slice();
  void begin_slice();
  void slice_over(Process& p);
  // With preemption anywhere, Unicorn itself ends each run after a slice of instructions. Its
  // counting hook has to be there before any code is translated, so every run of such an
  // engine passes a count, the first (the start-up stub) included.
  size_t engine_count() { return m.options_.preempt_anywhere ? size_t(next_slice()) : 0; }
  static void on_block(uc_engine* uc, uint64_t address, uint32_t, void* user);
  [[gnu::noinline]] static void on_new_block(uc_engine* uc, uint64_t address, Process& p);
  [[gnu::noinline]] static void after_block_count(Process& p, uint64_t address);
  // Guest coverage (coverage.cc): the edge into this block, and its range.
  static void count_edge(Process& p, uint32_t address);
  static void record_block(Process& p, uint32_t address, uint32_t size);
  static void on_compare(uc_engine* uc, uint64_t address, uint64_t a, uint64_t b, uint32_t bits, void* user);
  std::map<std::pair<int, std::string>, std::map<uint32_t, uint32_t>> executed_blocks;  // by pid and image
  std::string guest_blocks_file;  // where they go at the end, when recorded
  void write_guest_blocks();
  static void on_profiled_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);  // profile.cc
  static bool on_bad_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);

  // The native machine (native_kernel.cc): threads dispatched to host processes, one event at
  // a time taken from them.
  bool native() const { return m.options_.cpu == Cpu::native; }
  void open_native(Process& p);
  RunResult run_native();
  void dispatch_native();
  void report_ended_natives();
  void settle();
  bool any_native_running() const;
  bool wait_native_event(double deadline);
  bool take_native_event();
  void on_native_event(Process& p, Thread& t);
  std::string native_fault_text(const Process& p, const native::Mailbox& b, uint32_t eip);
  void stop_at_time_limit();
  std::string time_limit_text() const;
  int next_native = 0;  // the pid whose events are looked at first
  // Rounds of the pause loop a waiting side spins before it sleeps, the kernel as its
  // processes' threads: none where there is a single core to spin on, or where the options say.
  static uint32_t spin_rounds_for(const MachineOptions& o);
  uint32_t native_spin_rounds = 0;  // set with the machine's options
  uint32_t native_spin = 0;         // the spin the kernel takes now, at most native_spin_rounds
  // The spin-lock watch on real cores: the looks taken at running threads, and the events
  // the kernel has had (the count at the last look).
  bool spinning_for_good();
  bool spins(const Thread& t, uint32_t& lock) const;
  uint64_t native_events = 0, events_at_look = 0, spin_looks = 0;
  bool looking = false;

  // Spin-lock deadlocks (spin_locks.cc).
  void watch_spin_locks(Process& p);
  void lock_taken(Process& p);
  bool spun_for_good(Process& p, Thread& t, bool on_engine);
  bool still_spinning(const Thread& u) const;
  void report_deadlock(const std::vector<Thread*>& spinners, const std::string& stretch);
  std::string place(const LockHelper& h, const uint32_t (&from)[3]) const;

  // Kernel calls (kernel_calls.cc). What a call does to the calling thread afterwards:
  enum class After { resume, switch_away, stop };
  After take_call(Process& p, Thread& t);
  void kernel_call(Process& p, Thread& t);
  After serve(Process& p, Thread& t, KernelCall& c, size_t record);
  void switch_away(Process& p);
  void block(Process& p, Thread& t, Thread::State s);
  std::string call_text(const Process& p, const char* name, const KernelCall& c);
  After bad_pointer(Process& p, Thread& t, const char* call, uint32_t addr);
  After alloc_memory(Process& p, Thread& t, KernelCall& c);
  After map_phys(Process& p, KernelCall& c);
  After new_address_space(Process& p, Thread& t, KernelCall& c);
  Process* made_space(const Process& p, uint32_t handle);
  After copy_data(Process& p, Thread& t, KernelCall& c);
  After create_proc(Process& p, Thread& t, KernelCall& c);

  // The RPC service (kernel_calls.cc).
  After rpc_call(Process& p, Thread& t, KernelCall& c, size_t record);
  void deliver(const std::shared_ptr<RpcExchange>& x);
  After rpc_return(Process& p, Thread& t, KernelCall& c);
  void answer(RpcExchange& x, const Bytes* reply);
};

}  // namespace sim
