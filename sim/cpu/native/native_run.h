// The native CPU as the kernel sees it: each guest process's host process behind ProcessCpu,
// and the loop that hands ready threads to them and takes one event at a time back.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/kernel.h"
#include "native_cpu.h"

namespace sim {

class NativeProcessCpu final : public ProcessCpu {
 public:
  NativeProcessCpu(uint32_t spin_rounds, double answer_seconds) : host(spin_rounds, answer_seconds) {}

  uint8_t* view() const override { return host.memory(); }
  bool map(const Region& r) override { return host.map(r.start, r.size, r.perms); }
  // Guest memory over a memfd is never unmapped, and no code is made of it.
  void unmap(uint32_t, uint32_t) override {}
  void forget_code(uint32_t, uint32_t) override {}

  void end(Thread& t) override {
    asked_where.erase(&t);
    host.end(t);
  }
  void kill() override { host.kill(); }
  CpuState return_state(const Thread& t) const override;
  // The library's kernel-call sites far-call the gate.
  std::vector<Segment> segments(const ElfImage& image) const override;
  uint64_t gate_calls() const override { return host.gate_calls(); }
  uint64_t trapped_calls() const override { return host.trapped_calls(); }
  bool counts_kernel_calls() const override { return true; }

  mutable NativeProcess host;
  std::unordered_set<const Thread*> asked_where;  // told to post where they are, for a look
};

class NativeCpu final : public GuestCpu {
 public:
  explicit NativeCpu(Machine::Kernel& kernel);
  // It counts no instructions and knows no seeds, preemption points or ring-0 code.
  static constexpr CpuCapabilities kCan{};
  CpuCapabilities capabilities() const override { return kCan; }
  void open(Process& p, const ProcessOptions& options) override;
  RunResult run() override;
  void kernel_read(const uint8_t* bytes, uint32_t size) override;
  void copy_reply(uint8_t* to, const uint8_t* from, uint32_t size) override;
  // From this size on a reply's stores go around the kernel's caches.
  static constexpr uint32_t kStreamedReply = 16 << 10;

  // Rounds of the pause loop a waiting side spins before it sleeps, the kernel as its
  // processes' threads: none where there is a single core to spin on, or where the options say.
  static uint32_t spin_rounds_for(const MachineOptions& o);

 private:
  using After = Machine::Kernel::After;
  void dispatch();
  void flush_read_out();
  void report_ended();
  void settle();
  bool any_running() const;
  bool wait_event(double deadline, bool for_posts = false);
  bool wait_for_post(double deadline);
  bool take_event();
  void on_event(Process& p, Thread& t);
  std::string fault_text(const Process& p, const native::Mailbox& b, uint32_t eip);
  void stop_at_time_limit();
  std::string time_limit_text() const;
  // The spin-lock watch on real cores: the looks taken at running threads, and the events
  // the kernel has had (the count at the last look).
  bool spinning_for_good();

  Machine::Kernel& k;
  int next_pid_ = 0;      // the pid whose events are looked at first
  uint32_t spin_rounds_;  // set with the machine's options
  uint32_t spin_ = 0;     // the spin the kernel takes now, at most spin_rounds_
  uint64_t events_ = 0, events_at_look_ = 0, looks_ = 0;
  bool looking_ = false;
  // What kernel_read was told of since the last flush: where, and how many bytes.
  std::vector<std::pair<const uint8_t*, uint32_t>> read_out_;
};

}  // namespace sim
