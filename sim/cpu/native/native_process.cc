// The host side of one guest process on the native machine, started by the machine for each.
//
// Its guest code runs on its host threads in 32-bit compatibility mode at the guest addresses,
// below 4 GiB, which this process keeps free of anything of its own; its own code, stacks and
// heap lie above. Kernel calls from the library's own sites come through the gate (a far call
// into 64-bit code on the thread's host stack); any other int 0x50 (a general protection fault)
// and faults arrive as signals on each thread's alternate stack. Either way the thread posts
// them in its mailbox and waits for the machine's answer.
//
// Guest code may do anything inside this process, this code included, so the process is the
// boundary (confinement.h): once set up it holds only its own channels, sits in namespaces of
// its own with an empty root and no capabilities, and its system-call filter checks every call
// on its arguments, wherever it comes from.
//
// The main thread is the agent: it maps regions of guest memory and starts guest threads as
// the machine asks, until the machine closes the command socket, and touches the pages it
// mapped while it has nothing to do.
#include <asm/prctl.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>

#include "confinement.h"
#include "machine/kernel_abi.h"
#include "native_control.h"

using namespace sim::native;

extern "C" void enter_guest_code(const uint32_t* regs, GateThread* thread);
extern "C" void guest_signal_entry(int sig, siginfo_t* si, void* context);
extern "C" void on_guest_signal(int sig, siginfo_t* si, void* context);

// Every signal of a guest thread enters here: the kernel delivers it with the guest's
// alignment-check flag still set, and the host's code must not run with it.
asm(R"(
  .text
  .globl guest_signal_entry
  .type guest_signal_entry, @function
guest_signal_entry:
  pushfq
  andq $~0x40000, (%rsp)
  popfq
  jmp on_guest_signal
)");

// Enters 32-bit code with every register from regs (sim::Reg's order) through iretq, after
// DS and ES have the guest data selector, in the frame the gate's own entry keeps: the gate
// calls its handler below it, and its leave path returns from here when the thread ends.
asm(R"(
  .text
  .globl enter_guest_code
  .type enter_guest_code, @function
enter_guest_code:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  push %rsi
  pushq (%rsi)
  mov %rsp, (%rsi)
  stmxcsr 12(%rsi)
  fnstcw 16(%rsi)
  mov $0x2b, %eax
  mov %eax, %ds
  mov %eax, %es
  pushq $0x2b
  mov 28(%rdi), %eax
  push %rax
  mov 36(%rdi), %eax
  push %rax
  pushq $0x23
  mov 32(%rdi), %eax
  push %rax
  mov 0(%rdi), %eax
  mov 4(%rdi), %ebx
  mov 8(%rdi), %ecx
  mov 12(%rdi), %edx
  mov 16(%rdi), %esi
  mov 24(%rdi), %ebp
  mov 20(%rdi), %edi
  iretq
)");

namespace {

Control* control;

// Each guest thread's alternate signal stack is aligned to its size, so a handler finds the
// thread's own record at the base of the stack it runs on without touching thread-local
// storage, whose FS base guest code may have changed.
constexpr size_t kAltStack = 64 * 1024;
struct AltStackBase {
  uint32_t box;
  GateThread* gate;  // the thread's record for the gate, where a thread that ends leaves
  uint64_t fs_base;
};
constexpr size_t kAltStackReserved = 64;
static_assert(sizeof(AltStackBase) <= kAltStackReserved);

constexpr uint64_t kGuestTop = 1ull << 32;

long raw_syscall(long n, long a, long b) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}

// Tells a sleeping kernel that an event waits. A full pipe wakes it just as well.
void wake_kernel() {
  if (!control->kernel_asleep.load(std::memory_order_seq_cst)) return;
  char byte = 0;
  if (write(kEventFd, &byte, 1) < 0 && errno != EAGAIN) _exit(kMachineGone);
}

constexpr int kGregOf[10] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_RIP, REG_EFL};

// The spin this thread takes now, at most the machine's spin_rounds.
thread_local uint32_t spin_now = ~0u;

// Waits while the mailbox's state is `state` (kPosted or kParked) and gives the next one.
uint32_t wait_while(Mailbox& b, uint32_t state) {
  uint32_t most = control->spin_rounds;
  spin_now = std::min(spin_now, most);
  uint32_t s = state;
  for (uint32_t i = 0; i < spin_now && (s = b.state.load(std::memory_order_acquire)) == state; ++i) spin_round(i);
  spin_now = next_spin(spin_now, s == state, most);
  for (;;) {
    if (s == state && !b.state.compare_exchange_weak(s, state | kAsleep, std::memory_order_acquire)) continue;
    if (s != state && s != (state | kAsleep)) return s;
    futex_wait(b.state, state | kAsleep);
    s = b.state.load(std::memory_order_acquire);
  }
}

// Posts the event filled in b and waits for the machine's answer: kResume or kEnd.
uint32_t post_and_wait(Mailbox& b) {
  b.state.store(kPosted, std::memory_order_seq_cst);
  wake_kernel();
  return wait_while(b, kPosted);
}

// The mailbox of the guest thread on this host thread, for the gate's handler (which runs
// with the host's FS base, so thread-local storage is its own).
thread_local uint32_t gate_box;

// Set while on_gate_call reads the caller's frame, which a far call anywhere but the gate's
// start may have left anywhere: a fault there is that call's.
thread_local volatile bool reading_the_frame;

// Posts a far call into the gate that no site made, or made to anywhere but its start: the
// gate itself cannot tell, so its handler and the signal handler find it.
void post_odd_entry(Mailbox& b, uint32_t target) {
  b.kind = kFault;
  b.signal = 0;
  b.trapno = kOddGateEntry;
  b.address = target;
  b.selector = kHostCodeSelector;
  b.rip_high = 0;
}

// A kernel call from a patched site: the caller's return address, the site's end, is on top of
// its stack below the code selector, and the site's far call to the gate's start before it.
void on_gate_call(GateRegs& r) noexcept {
  Mailbox& b = control->boxes[gate_box];
  reading_the_frame = true;
  auto* return_address = reinterpret_cast<uint32_t*>(uintptr_t(r.esp - 8));
  const uint32_t regs[10] = {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, *return_address, 0x202};
  std::memcpy(b.regs, regs, sizeof regs);
  const auto* call = reinterpret_cast<const uint8_t*>(uintptr_t(regs[8] - 7));
  uint32_t target;
  std::memcpy(&target, call + 1, 4);
  bool from_a_site = call[0] == 0x9A && return_address[1] == kGuestCodeSelector;
  reading_the_frame = false;
  b.kind = kGateCall;
  if (!from_a_site || target != kGatePage) post_odd_entry(b, from_a_site ? target : 0);
  if (post_and_wait(b) != kResume) {
    leave_guest();
    return;
  }
  r.eax = b.regs[0], r.ebx = b.regs[1], r.ecx = b.regs[2], r.edx = b.regs[3];
  r.esi = b.regs[4], r.edi = b.regs[5], r.ebp = b.regs[6];
  *return_address = b.regs[8];
  b.state.store(kRunning, std::memory_order_relaxed);
}

// The thread ends: back to host code in 64-bit mode with the host's flags and FPU controls.
void leave_through_the_gate(greg_t* g, ucontext_t* uc, const AltStackBase* base) {
  g[REG_RIP] = greg_t(leave_address());
  g[REG_RSP] = greg_t(base->gate->host_rsp);
  g[REG_CSGSFS] = (g[REG_CSGSFS] & ~greg_t(0xFFFF)) | kHostCodeSelector;
  g[REG_EFL] = 0x202;
  if (uc->uc_mcontext.fpregs) {
    uc->uc_mcontext.fpregs->cwd = 0x37F;
    uc->uc_mcontext.fpregs->mxcsr = 0x1F80;
  }
}

}  // namespace

// Every signal of a guest thread: a kernel call, a fault, or the machine's stop signal. A
// fault in this process's own code (or in the gate) that guest code's FS caused is retried
// with the host's FS; any other is the guest's, reported like one in guest code.
extern "C" void on_guest_signal(int sig, siginfo_t* si, void* context) {
  auto* base = reinterpret_cast<AltStackBase*>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) &
                                               ~uintptr_t(kAltStack - 1));
  uint16_t fs = 0;
  asm volatile("mov %%fs, %0" : "=r"(fs));
  bool fs_repaired = fs != 0;
  if (fs_repaired) raw_syscall(SYS_arch_prctl, ARCH_SET_FS, long(base->fs_base));
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  uint64_t rip = uint64_t(g[REG_RIP]);
  uint16_t cs = uint16_t(g[REG_CSGSFS] & 0xFFFF);
  bool in_host_code = cs == kHostCodeSelector && (rip >= kGuestTop || rip - kGatePage < sim::kPage);
  if (in_host_code) {
    if (sig == kStopSignal) return;  // not in guest code at the moment; the event comes anyway
    if (fs_repaired && (sig == SIGSEGV || sig == SIGBUS)) return;
  }
  Mailbox& b = control->boxes[base->box];
  for (int i = 0; i < 10; ++i) b.regs[i] = uint32_t(g[kGregOf[i]]);
  b.rip_high = uint32_t(rip >> 32);
  if (in_host_code && reading_the_frame) {
    reading_the_frame = false;
    b.regs[8] = 0;
    post_odd_entry(b, 0);
    if (post_and_wait(b) == kResume) return;  // never: the kernel ends the process
    leave_through_the_gate(g, uc, base);
    return;
  }
  // A refused SYSCALL from 32-bit code (AMD) comes back at a landing pad of the host kernel's;
  // where the guest made it is lost.
  if (sig == SIGSYS && rip >= kGuestTop && cs != kHostCodeSelector) b.regs[8] = 0, b.rip_high = 0;
  const auto* code = reinterpret_cast<const uint8_t*>(rip);
  if (sig == SIGSEGV && si->si_code == SI_KERNEL && cs == kGuestCodeSelector && rip < kGuestTop && code[0] == 0xCD &&
      code[1] == 0x50) {
    b.kind = kKernelCall;
    b.regs[8] += 2;
  } else {
    b.kind = kFault;
    b.signal = uint32_t(sig);
    b.code = uint32_t(si->si_code);
    b.trapno = uint32_t(g[REG_TRAPNO]);
    b.error = uint32_t(g[REG_ERR]);
    b.address = uint32_t(reinterpret_cast<uintptr_t>(si->si_addr));
    b.selector = uint32_t(g[REG_CSGSFS] & 0xFFFF);
    b.syscall_arch = 0;
    if (sig == SIGSYS) {
      b.address = uint32_t(si->si_syscall);
      b.syscall_arch = si->si_arch;
    }
  }
  if (post_and_wait(b) == kResume) {
    for (int i = 0; i < 10; ++i) g[kGregOf[i]] = greg_t(b.regs[i]);
    b.state.store(kRunning, std::memory_order_relaxed);
    return;
  }
  leave_through_the_gate(g, uc, base);
}

namespace {

// Runs the guest thread of mailbox box until it ends, on this thread's alternate stack at base.
void run_guest_thread(AltStackBase* base, uint32_t box) {
  base->box = box;
  gate_box = box;
  Mailbox& b = control->boxes[box];
  b.host_tid = int32_t(gettid());
  uint32_t regs[10];
  std::memcpy(regs, b.regs, sizeof regs);
  b.state.store(kRunning, std::memory_order_relaxed);
  enter_guest_code(regs, base->gate);
}

void* guest_thread(void* arg) {
  uint32_t box = uint32_t(reinterpret_cast<uintptr_t>(arg));
  // Twice the size, so that a whole aligned stack lies inside.
  void* mapped = mmap(nullptr, 2 * kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) _exit(kNoAltStack);
  void* alt = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(mapped) + kAltStack - 1) &
                                      ~uintptr_t(kAltStack - 1));
  auto* base = static_cast<AltStackBase*>(alt);
  base->gate = &this_gate_thread();
  syscall(SYS_arch_prctl, ARCH_GET_FS, &base->fs_base);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(alt) + kAltStackReserved;
  ss.ss_size = kAltStack - kAltStackReserved;
  if (sigaltstack(&ss, nullptr) != 0) _exit(kNoAltStack);
  // Only the machine's stop signal and the synchronous ones reach a guest thread, each on the
  // alternate stack, never on the guest's; a parked one ignores the stop signal.
  sigset_t mask;
  sigfillset(&mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, kStopSignal}) sigdelset(&mask, s);
  for (;;) {
    // Again after each guest thread: one that a signal ended left with the handler's mask.
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    run_guest_thread(base, box);
    // Parked in the mailbox for the next guest thread the machine starts there, unless it
    // already has.
    Mailbox& b = control->boxes[box];
    uint32_t s = kEnd;
    if (b.state.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) s = wait_while(b, kParked);
    if (s != kStarting) _exit(kBadWake);
  }
}

// A page of guest memory costs several microseconds at its first touch on some hosts (a virtual
// machine's, which backs it only then), in whichever thread touches it. The agent touches the
// pages of each writable region it maps once it has answered, while the guest runs, so that
// the guest's first writes find them there; it takes a piece at a time and looks for the next
// command between pieces, so that no command waits behind more than one. A region larger than
// kMostTouched is left to be touched as it is used: a process that maps much and uses little
// need not hold it all.
class Toucher {
 public:
  void add(const Command& c) {
    if ((c.perms & PROT_WRITE) && c.size <= kMostTouched) todo_.push_back({c.start, c.start + uint64_t(c.size)});
  }
  bool idle() const { return todo_.empty(); }
  // Touches the next piece of the oldest region; a region the guest has unmapped or made
  // read-only since is given up.
  void touch_a_piece() {
    Range& r = todo_.front();
    uint64_t n = std::min(kPiece, r.end - r.at);
    if (madvise(reinterpret_cast<void*>(uintptr_t(r.at)), n, MADV_POPULATE_WRITE) != 0) r.at = r.end;
    else r.at += n;
    if (r.at == r.end) todo_.pop_front();
  }

 private:
  static constexpr uint64_t kPiece = 16 * sim::kPage, kMostTouched = 64 << 20;
  struct Range {
    uint64_t at, end;
  };
  std::deque<Range> todo_;
};

void serve_commands() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  Toucher toucher;
  for (;;) {
    Command c{};
    ssize_t n = recv(kCommandFd, &c, sizeof c, toucher.idle() ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN && !toucher.idle()) {
      toucher.touch_a_piece();
      continue;
    }
    if (n == 0) _exit(0);
    if (n != sizeof c) _exit(kBadCommand);
    if (c.kind == kMap) {
      int32_t answer = 0;
      if (uint64_t(c.start) + c.size > kGatePage && c.start < kGatePage + sim::kPage) answer = -1;
      else if (uint64_t(c.start) + c.size > kGuestTop ||
               mmap(reinterpret_cast<void*>(uintptr_t(c.start)), c.size, int(c.perms), MAP_SHARED | MAP_FIXED,
                    kGuestMemoryFd, off_t(c.start)) == MAP_FAILED)
        answer = -1;
      if (send(kCommandFd, &answer, sizeof answer, 0) != sizeof answer) _exit(0);
      if (answer == 0) toucher.add(c);
    } else if (c.kind == kStart && c.box < kMailboxes) {
      pthread_t t;
      if (pthread_create(&t, &attr, guest_thread, reinterpret_cast<void*>(uintptr_t(c.box))) != 0) _exit(kNoThread);
    } else {
      _exit(kBadCommand);
    }
  }
}

}  // namespace

// argv[1] "--own-namespaces": the machine started it in namespaces of its own, where it takes
// an empty root.
int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(0);
  bool own_namespaces = argc > 1 && std::strcmp(argv[1], "--own-namespaces") == 0;
  if (own_namespaces && !enter_empty_root().empty()) _exit(kNoEmptyRoot);
  if (!set_limits(own_namespaces).empty()) _exit(kNoLimits);
  // One arena: the C library's other arenas would read a /proc file when they shrink, and
  // nothing here may open files once the filter is in place.
  mallopt(M_ARENA_MAX, 1);
  // Nothing of this process may land where guest addresses are.
  constexpr uint64_t kLow = 0x10000;
  if (mmap(reinterpret_cast<void*>(kLow), kGuestTop - kLow, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0) == MAP_FAILED)
    _exit(kNoReservation);
  void* c = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, kControlFd, 0);
  if (c == MAP_FAILED) _exit(kNoControl);
  control = static_cast<Control*>(c);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = guest_signal_entry;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, kStopSignal}) sigaction(s, &sa, nullptr);
  if (fcntl(kEventFd, F_SETFL, O_NONBLOCK) != 0) _exit(kNoControl);
  // The gate's page, taken from the reservation above.
  munmap(reinterpret_cast<void*>(uintptr_t(kGatePage)), sim::kPage);
  try {
    static Gate gate(kGatePage, on_gate_call);
  } catch (const std::exception&) {
    _exit(kNoGate);
  }
  // The C library installs its own signal handlers with the first thread it starts: one that
  // ends at once starts before the filter, which refuses rt_sigaction.
  pthread_t first;
  if (pthread_create(
          &first, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0 ||
      pthread_join(first, nullptr) != 0)
    _exit(kNoThread);
  if (!drop_capabilities().empty()) _exit(kCapabilitiesKept);
  if (!install_system_call_filter(getpid())) _exit(kNoFilter);
  serve_commands();
}
