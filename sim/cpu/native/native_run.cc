// The native CPU's run loop: the same kernel calls, RPC service and reports, with the guest
// threads running on host processes. The kernel stays single-threaded: this loop hands ready
// threads to their processes, then takes one event at a time (a kernel call, a fault, a return
// to one of its return addresses) from whichever process posts first.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "confinement.h"
#include "native_run.h"

namespace sim {

namespace {

std::string seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

std::string hex64(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr uint32_t kPageFault = 14;
constexpr uint32_t kWriteBit = 1u << 1, kFetchBit = 1u << 4;
constexpr uint32_t kAuditArchI386 = 0x40000003;

NativeProcessCpu& cpu_of(const Process& p) { return static_cast<NativeProcessCpu&>(p.cpu()); }
NativeProcess& host(const Process& p) { return cpu_of(p).host; }

}  // namespace

CpuState NativeProcessCpu::return_state(const Thread& t) const {
  const uint32_t* r = t.regs;
  return CpuState{r[EAX],
                  r[EBX],
                  r[ECX],
                  r[EDX],
                  r[ESI],
                  r[EDI],
                  r[EBP],
                  r[ESP],
                  r[EIP],
                  r[EFLAGS],
                  native::kGuestCodeSelector,
                  native::kGuestDataSelector,
                  native::kGuestDataSelector,
                  native::kGuestDataSelector,
                  0,
                  0,
                  0,
                  0};
}

std::vector<Segment> NativeProcessCpu::segments(const ElfImage& image) const {
  return native::patched_segments(image, native::kGatePage);
}

NativeCpu::NativeCpu(Machine::Kernel& kernel) : k(kernel), spin_rounds_(spin_rounds_for(kernel.options())) {
  spin_ = spin_rounds_;
}

// Bytes the kernel read out of a native process's memory leave this core's caches again. The
// guest usually writes there next (a buffer it sent, freed and took again), and each line this
// core still held would cost each store a trip to take it back: a 64 KiB byte copy into a
// buffer the kernel had just read took 150 µs instead of 29. The flush waits until the threads
// the read made ready have been handed their answers (flush_read_out): it takes 3 to 4 µs for
// 64 KiB, which a reply's caller would otherwise wait, and the guest writes there again only
// later.
void NativeCpu::kernel_read(const uint8_t* bytes, uint32_t size) { read_out_.push_back({bytes, size}); }

void NativeCpu::flush_read_out() {
  constexpr uintptr_t kLine = 64;
  for (auto [bytes, size] : read_out_)
    for (uintptr_t a = reinterpret_cast<uintptr_t>(bytes) & ~(kLine - 1); a < reinterpret_cast<uintptr_t>(bytes) + size;
         a += kLine)
      _mm_clflush(reinterpret_cast<const void*>(a));
  read_out_.clear();
}

// A large reply is stored straight to memory (non-temporal stores, then a fence), around this
// core's caches: the caller reads it next on a core of its own, and takes each line from memory
// sooner than out of this core's cache, and this core does not first fetch each line of the
// caller's slot only to write it. In ten alternated runs of the 16 MiB read in 64 KiB chunks
// (on a shared machine), the fastest of each run took 19.2 to 26.4 ms, 22.8 in the middle,
// against 20.1 to 29.0 and 26.1 with plain stores.
void NativeCpu::copy_reply(uint8_t* to, const uint8_t* from, uint32_t size) {
  if (size < kStreamedReply) return void(std::memcpy(to, from, size));
  // Bytes up to the destination's first 16-byte line, which streamed stores need.
  uint32_t done = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
  std::memcpy(to, from, done);
  for (; done + 64 <= size; done += 64) {
    const auto* in = reinterpret_cast<const __m128i*>(from + done);
    auto* out = reinterpret_cast<__m128i*>(to + done);
    __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2),
            d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  std::memcpy(to + done, from + done, size - done);
  _mm_sfence();  // seen before the caller's mailbox lets it go on
}

// Where the other side has a core of its own, its answer often comes within the spin, sooner
// than a wake from a futex or poll; on a single core the spin only keeps the other side from
// running. A round takes 10 to 50 ns on today's cores; how the spin shrinks and grows is
// native_control.h's.
uint32_t NativeCpu::spin_rounds_for(const MachineOptions& o) {
  constexpr uint32_t kRounds = 1000;
  cpu_set_t cores;
  bool cores_to_spin_on = sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 2;
  return o.cpu == Cpu::native && o.native_spin && cores_to_spin_on ? kRounds : 0;
}

std::string NativeCpu::time_limit_text() const {
  return "still running when the wall-clock limit of " + seconds(k.options().time_limit) + " s ran out";
}

// A process that stops answering the machine's commands is ended after at most a few
// seconds, sooner than the run's own time limit.
void NativeCpu::open(Process& p, const ProcessOptions&) {
  double answer = NativeProcess::kAnswerSeconds;
  if (k.options().time_limit > 0) answer = std::min(answer, k.options().time_limit / 2);
  Machine::Kernel::give(p, std::make_unique<NativeProcessCpu>(spin_rounds_, answer));
}

RunResult NativeCpu::run() {
  k.stop_loop = false;
  k.deadlocked = false;
  double deadline = k.options().time_limit > 0 ? now() + k.options().time_limit : INFINITY;
  RunResult r;
  for (;;) {
    k.run_posted();
    dispatch();
    if (k.stop_loop) {
      settle();
      r.end = RunResult::End::call_done;
      break;
    }
    if (wait_event(std::min(deadline, now() + kNativeSpinLook), true)) continue;
    if (!any_running()) {
      // Work promised by another thread (a disk read under way) is waited for.
      if (k.work_posted || (k.promised && wait_for_post(deadline))) continue;
      r.end = k.promised ? RunResult::End::time_limit : RunResult::End::idle;
      break;
    }
    if (now() >= deadline) {
      r.end = RunResult::End::time_limit;
      stop_at_time_limit();
      break;
    }
    if (spinning_for_good()) {
      r.end = RunResult::End::deadlock;
      break;
    }
  }
  flush_read_out();
  return r;
}

// What the awaited call leaves running goes on to its next wait or its end, as on the emulated
// machine, where the thread on the processor runs on until it blocks: a handler that answered
// the host releases its request and ends before the host looks. Threads that make no kernel
// call for kSettleSeconds are left running.
void NativeCpu::settle() {
  constexpr double kSettleSeconds = 0.5;
  while (any_running() && wait_event(now() + kSettleSeconds)) {
  }
}

// Sleeps until work is posted or the deadline passes; false at the deadline.
bool NativeCpu::wait_for_post(double deadline) {
  pollfd f{k.post_fd, POLLIN, 0};
  for (;;) {
    if (k.work_posted) return true;
    double left = deadline - now();
    if (left <= 0) return false;
    int timeout = std::isinf(left) ? -1 : int(std::ceil(left * 1000));
    if (poll(&f, 1, timeout) < 0 && errno != EINTR) return false;
  }
}

bool NativeCpu::any_running() const {
  for (auto& [pid, p] : k.procs)
    if (p->alive())
      for (auto& t : Machine::Kernel::threads(*p))
        if (t->state == Thread::State::running) return true;
  return false;
}

void NativeCpu::dispatch() {
  while (!k.ready.empty() && !k.stop_loop) {
    Thread* t = k.ready.front();
    k.ready.pop_front();
    Process& p = *t->proc;
    t->state = Thread::State::running;
    if (host(p).run(*t)) continue;
    if (host(p).alive()) k.kill(p, t, "no mailbox for another thread", t->regs[EIP]);
    else k.kill(p, nullptr, "the native process " + host(p).end_status(), 0);
  }
}

// Processes the machine ended while serving another's event (one that stopped answering a
// command) are reported now.
void NativeCpu::report_ended() {
  for (auto& [pid, p] : k.procs)
    if (p->alive() && !host(*p).alive()) k.kill(*p, nullptr, "the native process " + host(*p).end_status(), 0);
}

// Takes the next event of the first process that has one, starting after the last one served
// so that no process waits behind a busy one, and handles it; false when none has posted.
bool NativeCpu::take_event() {
  size_t count = k.procs.size();
  auto it = k.procs.lower_bound(next_pid_);
  for (size_t n = 0; n < count; ++n, ++it) {
    if (it == k.procs.end()) it = k.procs.begin();
    Process& p = *it->second;
    if (!p.alive()) continue;
    if (Thread* t = host(p).next_event()) {
      next_pid_ = p.pid() + 1;
      on_event(p, *t);
      return true;
    }
  }
  return false;
}

// Waits for the next event of any process and handles it, or with for_posts for work posted
// from another thread too; false when no thread runs any more or the deadline passed first. The kernel looks for
// a while before it sleeps: an answer is often a few microseconds away, and waking from poll
// costs more than that.
bool NativeCpu::wait_event(double deadline, bool for_posts) {
  flush_read_out();
  if (!any_running()) return false;
  for (uint32_t round = 0; round < spin_; ++round) {
    if (for_posts && k.work_posted.load(std::memory_order_relaxed)) return true;
    if (take_event()) {
      spin_ = native::next_spin(spin_, false, spin_rounds_);
      return true;
    }
    native::spin_round(round);
  }
  spin_ = native::next_spin(spin_, true, spin_rounds_);
  // Each process's event pipe and its pidfd: a process that ended is seen at once, even where
  // something else still held its pipe.
  std::vector<pollfd> fds;
  std::vector<Process*> of;
  for (auto& [pid, p] : k.procs) {
    if (!p->alive()) continue;
    host(*p).set_kernel_asleep(true);
    fds.push_back(pollfd{host(*p).event_fd(), POLLIN, 0});
    fds.push_back(pollfd{host(*p).pidfd(), POLLIN, 0});
    of.push_back(p.get());
  }
  if (for_posts) fds.push_back(pollfd{k.post_fd, POLLIN, 0});
  bool taken = take_event();  // posted before the processes saw the kernel asleep
  for (;;) {
    double left = deadline - now();
    if (taken || left <= 0) break;
    int timeout = std::isinf(left) ? -1 : int(std::ceil(left * 1000));
    int n = poll(fds.data(), fds.size(), timeout);
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  for (size_t i = 0; i < of.size(); ++i) {
    Process& p = *of[i];
    if (!p.alive()) continue;
    host(p).set_kernel_asleep(false);
    bool ended = fds[2 * i + 1].revents != 0;
    if ((fds[2 * i].revents && !host(p).drain_event_pipe()) || ended) {
      k.kill(p, nullptr, "the native process " + host(p).end_status(), 0);
      taken = true;
    }
  }
  return taken || take_event() || (for_posts && k.work_posted);
}

void NativeCpu::on_event(Process& p, Thread& t) {
  const native::Mailbox& b = host(p).mailbox(t);
  auto& asked = cpu_of(p).asked_where;
  if (!asked.empty() && b.kind == native::kFault && b.signal == uint32_t(native::kStopSignal) && asked.erase(&t)) {
    if (!looking_) host(p).run(t);  // an answer that came after its look: on it goes
    return;                         // else it waits in its mailbox until the look is done
  }
  ++events_;
  if (b.kind == native::kKernelCall || b.kind == native::kGateCall) {
    After after = k.take_call(p, t);
    report_ended();
    if (!p.alive()) return;
    if (after == After::resume) {
      k.notify([&](RunObserver& o) { o.kernel_call_ended(t); });
      host(p).run(t);
    }
    return;  // a thread that blocked waits in its mailbox; one that ended has been told
  }
  uint32_t eip = t.regs[EIP];
  if (b.signal == SIGSEGV && b.trapno == kPageFault && (b.error & kFetchBit) && k.returned_to_kernel(p, &t, eip))
    return;
  k.kill(p, &t, fault_text(p, b, eip), eip, b.signal == SIGSEGV ? b.address : 0);
}

// The emulated machine's words for the same fault, where it has them.
std::string NativeCpu::fault_text(const Process& p, const native::Mailbox& b, uint32_t eip) {
  std::string at = hex(b.address);
  uint64_t rip = uint64_t(b.rip_high) << 32 | eip;
  bool long_mode = b.selector == native::kHostCodeSelector;
  if (b.signal == SIGSYS) {
    if (long_mode && rip >= (1ull << 32))
      return native::system_call_name(b.address) + " (system call " + std::to_string(b.address) +
             ") refused: made from the native process's own code at " + hex64(rip) +
             ", which guest code does not reach the host kernel through";
    std::string how = eip ? "a system call" : "syscall or sysenter, at an address the host kernel does not give,";
    if (const uint8_t* before = p.memory().host(eip - 2, 2)) {
      if (before[0] == 0xCD && before[1] == 0x80) how = "int 0x80";
      else if (before[0] == 0x0F && before[1] == 0x34) how = "sysenter";
      else if (before[0] == 0x0F && before[1] == 0x05) how = "syscall";
    }
    return how + " (system call " + std::to_string(b.address) + (b.syscall_arch == kAuditArchI386 ? " of i386" : "") +
           ") refused: guest code does not reach the host kernel";
  }
  if (b.signal == uint32_t(native::kStopSignal)) return time_limit_text();
  if (b.trapno == native::kOddGateEntry)
    return std::string("far call into the gate ") +
           (b.address - native::kGatePage < kPage ? "at offset " + hex(b.address - native::kGatePage)
                                                  : "from no kernel-call site") +
           ": the gate is entered only at its start";
  if (long_mode) {
    std::string what = exception_name(b.trapno);
    if (rip - native::kGatePage < kPage)
      return what + " in the gate at offset " + hex(uint32_t(rip - native::kGatePage)) +
             ": the gate is entered only at its start";
    if (rip >= (1ull << 32)) return what + " in the native process's own code at " + hex64(rip) + ", run by guest code";
    return what + " in 64-bit code at " + hex(eip);
  }
  if (b.signal == SIGSEGV && b.trapno == kPageFault) {
    const Region* r = p.memory().find(b.address);
    if (b.error & kFetchBit) return (r ? "jump to non-executable address " : "jump to unmapped address ") + at;
    if (b.error & kWriteBit) return (r ? "write to read-only address " : "write to unmapped address ") + at;
    return (r ? "read of protected address " : "read of unmapped address ") + at;
  }
  if (b.signal == SIGBUS) return "bus error at " + at;
  if (b.signal == SIGILL && b.trapno == 6) {
    const uint8_t* insn = p.memory().host(eip, 2);
    if (insn && insn[0] == 0x0F && (insn[1] == 0x05 || insn[1] == 0x34))
      return std::string("invalid instruction (") + (insn[1] == 0x05 ? "syscall" : "sysenter") +
             ", which this processor refuses in 32-bit code)";
  }
  return exception_name(b.trapno);
}

// Every thread still running is asked where it is; each process with one is stopped with a
// fault there, or, when it does not answer at once, where it last was.
void NativeCpu::stop_at_time_limit() {
  for (auto& [pid, p] : k.procs) {
    if (!p->alive()) continue;
    for (auto& t : Machine::Kernel::threads(*p))
      if (t->state == Thread::State::running) {
        cpu_of(*p).asked_where.erase(t.get());  // an answer still to come stops it like this one
        host(*p).interrupt(*t);
      }
  }
  double until = now() + 0.5;
  while (any_running() && wait_event(until)) {
  }
  for (auto& [pid, p] : k.procs) {
    if (!p->alive()) continue;
    for (auto& t : Machine::Kernel::threads(*p))
      if (t->state == Thread::State::running) {
        k.kill(*p, t.get(), time_limit_text(), t->regs[EIP]);
        break;
      }
  }
}

// The spin-lock watch: every running thread is asked where it is (each posts its registers and
// waits), then let go on unless every one of them spins, at this look and the one before, with
// no event in between: then each lock gets the emulated machine's report and the spinners stay
// parked. A thread busy in host code at the moment answers with the event it was posting, or
// not at all; asking again is harmless, since a stop signal not yet taken is not sent twice.
bool NativeCpu::spinning_for_good() {
  // By process and tid: a thread that ends while the look waits is gone with its record.
  std::vector<std::pair<Process*, int>> asked;
  for (auto& [pid, p] : k.procs) {
    if (!p->alive()) continue;
    for (auto& t : Machine::Kernel::threads(*p))
      if (t->state == Thread::State::running) {
        cpu_of(*p).asked_where.insert(t.get());
        host(*p).interrupt(*t);
        asked.emplace_back(p.get(), t->tid);
      }
  }
  auto still_running = [&] {
    std::vector<Thread*> out;
    for (auto [p, tid] : asked)
      for (auto& t : Machine::Kernel::threads(*p))
        if (t->tid == tid && t->state == Thread::State::running && p->alive()) out.push_back(t.get());
    return out;
  };
  auto parked = [](const Thread* t) { return !cpu_of(*t->proc).asked_where.count(t); };
  looking_ = true;
  uint64_t events_before = events_;
  double until = now() + 0.5;
  for (;;) {
    std::vector<Thread*> left = still_running();
    if (std::all_of(left.begin(), left.end(), parked) || !wait_event(until)) break;
  }
  looking_ = false;
  std::vector<Thread*> running = still_running();
  ++looks_;
  bool quiet = events_ == events_before && events_ == events_at_look_;
  events_at_look_ = events_;
  bool all_spin = !running.empty() && quiet;
  for (Thread* t : running) {
    uint32_t lock = 0;
    if (!parked(t) || !k.spins(*t, lock)) {
      t->spin_lock = 0;
      all_spin = false;
      continue;
    }
    if (t->spin_lock != lock) {
      t->spin_lock = lock;
      t->spin_since = looks_;
    }
    if (t->spin_since == looks_) all_spin = false;  // not spinning at the look before
  }
  if (all_spin) {
    k.report_deadlock(running, "two looks " + seconds(kNativeSpinLook) + " s apart on real cores");
    for (Thread* t : running) t->state = Thread::State::blocked;
    k.deadlocked = true;
    return true;
  }
  for (Thread* t : running)
    if (parked(t)) host(*t->proc).run(*t);
  return false;
}

}  // namespace sim
