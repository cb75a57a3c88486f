// The native process's system-call filter, installed in a child that holds the process's own
// descriptors: each call it allows passes to the host kernel, each it refuses traps with
// SIGSYS before it is made, however it is made.
#include "cpu/native/confinement.h"

#include <asm/prctl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cpu/native/native_control.h"

namespace {

using sim::native::kCommandFd;
using sim::native::kEventFd;
using sim::native::kGuestMemoryFd;

// What the child reports on its event pipe, the one descriptor it may write.
struct Report {
  // The parent starts from a third value, -2, which stands for a child that reported nothing.
  int32_t refused;  // the number of the refused call, or -1: the call returned
  int64_t result;
};

// Runs in the normal flow and inside the signal handler, so it uses just write and _exit, which
// are async-signal-safe. A Report is far smaller than PIPE_BUF, so it enters the pipe whole or not
// at all; if the write fails the child leaves without a report and the parent sees -2.
void report(const Report& r) {
  if (write(kEventFd, &r, sizeof r) != sizeof r) _exit(3);
}

// The kernel puts the number of the trapped call in si_syscall. The handler ends the child instead
// of returning, so the code after a refused call does not run and cannot add a second report.
void on_refused(int, siginfo_t* si, void*) {
  report({si->si_syscall, 0});
  _exit(0);
}

// Code below 4 GiB that makes getpid itself, as guest code in 64-bit mode would.
using LowCall = long (*)();
// Global because the cases' lambdas become plain function pointers and can capture nothing. One
// case makes getpid from host code and must pass, another makes it through this pointer and must
// trap: the number is the same, so the address of the calling code decides.
LowCall low_getpid;
pid_t parent;  // the test's own process, which the child may not signal

struct FilterCase {
  const char* name;
  long (*call)();
  int32_t refused;  // -1: allowed
  long result = 0;  // what an allowed call returns, where it is fixed
  // While this is false the test asks just that the call returned, so an error from the kernel
  // still counts as allowed.
  bool result_fixed = false;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// The child: the native process's descriptors, then the filter, then the call.
[[noreturn]] void run_in_child(const FilterCase& c, int events, int commands) {
  int guest_memory = memfd_create("guest memory", 0);
  if (ftruncate(guest_memory, sim::kPage) != 0) _exit(2);
  int control = memfd_create("guest control", 0);
  // The order is the layout: entry i ends up on kGuestMemoryFd + i. The control block is therefore
  // the second, which the mmap case below names as kEventFd - 2.
  int given[] = {guest_memory, control, commands, events};
  int high[4];
  // The sources are first copied to 100 and above. A direct dup2 could land on a low number that
  // still holds a source not yet moved, and would close it.
  for (int i = 0; i < 4; ++i) high[i] = fcntl(given[i], F_DUPFD, 100);
  for (int i = 0; i < 4; ++i)
    if (dup2(high[i], kGuestMemoryFd + i) < 0) _exit(2);
  // Mapped before the filter goes in, which refuses anonymous executable memory. MAP_32BIT keeps
  // the address in the low 2 GiB.
  auto* code = static_cast<uint8_t*>(
      mmap(nullptr, sim::kPage, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  const uint8_t getpid_code[] = {0xB8, SYS_getpid, 0, 0, 0, 0x0F, 0x05, 0xC3};  // mov $39, %eax; syscall; ret
  std::memcpy(code, getpid_code, sizeof getpid_code);
  low_getpid = reinterpret_cast<LowCall>(code);
  // Read now, because getppid is itself a refused call once the filter is installed.
  parent = getppid();
  struct sigaction sa {};
  sa.sa_sigaction = on_refused;
  sa.sa_flags = SA_SIGINFO;
  // The handler has to be in place before the filter: rt_sigaction is refused afterwards, and an
  // unhandled SIGSYS would kill the child without a report.
  sigaction(SIGSYS, &sa, nullptr);
  if (!sim::native::install_system_call_filter(getpid())) _exit(4);
  // The argument is evaluated first. If the filter refuses the call, on_refused reports and exits,
  // and this report is not made.
  report({-1, c.call()});
  _exit(0);
}

// Gives each case a fresh child, since the child exits after one report, and turns a crash, a
// failed setup step or a hang into refused == -2.
Report run_filtered(const FilterCase& c) {
  int events[2], commands[2];
  // The parent keeps commands[0] open until the child is reaped, so the child's sendto has a peer
  // and its recvfrom finds an empty socket, not a closed one.
  if (pipe(events) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, commands) != 0) throw std::runtime_error("pipe");
  pid_t child = fork();
  if (child == 0) run_in_child(c, events[1], commands[1]);
  // With the parent's copy of the writing end closed, a child that dies silently ends the pipe:
  // poll wakes, read gives 0 bytes and the report stays -2 without the full ten-second wait.
  close(events[1]);
  close(commands[1]);
  Report r{-2, 0};
  pollfd f{events[0], POLLIN, 0};
  if (poll(&f, 1, 10'000) == 1 && read(events[0], &r, sizeof r) != sizeof r) r.refused = -2;
  int status = 0;
  // Needed for a child that hangs, harmless for one that has exited: until waitpid reaps it, its
  // pid cannot be reused.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(events[0]);
  close(commands[0]);
  return r;
}

class SystemCallFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(SystemCallFilter, AllowsOnlyTheProcesssOwnCallsOnItsOwnChannels) {
  const FilterCase& c = GetParam();
  Report r = run_filtered(c);
  ASSERT_NE(r.refused, -2) << "the child reported nothing";
  if (c.refused >= 0) {
    EXPECT_EQ(r.refused, c.refused) << "refused, with SIGSYS naming the call";
    return;
  }
  EXPECT_EQ(r.refused, -1) << "allowed, but system call " << r.refused << " was refused";
  if (c.result_fixed) EXPECT_EQ(r.result, c.result);
}

// Flattens a result to 0 for success or -errno for failure, so a case can fix its result without
// knowing a pid or an address: getpid returning 1234 becomes 0.
long in_1(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return syscall(n, a, b, c, d, e, f) < 0 ? -errno : 0;
}

constexpr long kThreadFlags = sim::native::kThreadCloneFlags;
// The -EPERM that the thread case expects comes from the kernel's check of this address, so it
// proves the filter let the clone through. A refusal by the filter would arrive as SIGSYS instead.
constexpr long kNonCanonical = long(0xFFFF800000000000ull);  // a TLS the kernel refuses: no thread is made

// Allowed calls are chosen to leave little behind: signal 0, or a write of 0 bytes on the event
// pipe, where a stray byte would come ahead of the Report and garble it.
INSTANTIATE_TEST_SUITE_P(
    Calls, SystemCallFilter,
    testing::Values(
        FilterCase{"write_on_the_event_pipe", [] { return in_1(SYS_write, kEventFd, long("x"), 0); }, -1, 0, true},
        FilterCase{"write_on_stdout", [] { return in_1(SYS_write, 1, long("x"), 1); }, SYS_write},
        FilterCase{"write_on_stderr", [] { return in_1(SYS_write, 2, long("x"), 1); }, SYS_write},
        FilterCase{"sendto_the_command_socket", [] { return in_1(SYS_sendto, kCommandFd, long("x"), 1, 0, 0, 0); }, -1,
                   0, true},
        FilterCase{"sendto_another_descriptor", [] { return in_1(SYS_sendto, kEventFd, long("x"), 1, 0, 0, 0); },
                   SYS_sendto},
        FilterCase{"recvfrom_the_command_socket",
                   [] {
                     char b;
                     // Nothing has been sent on the socket, so MSG_DONTWAIT gives -EAGAIN at once;
                     // without it the child would block until the parent's timeout.
                     return in_1(SYS_recvfrom, kCommandFd, long(&b), 1, MSG_DONTWAIT, 0, 0);
                   },
                   -1, -EAGAIN, true},
        FilterCase{"recvfrom_another_descriptor",
                   [] {
                     char b;
                     return in_1(SYS_recvfrom, 0, long(&b), 1, MSG_DONTWAIT, 0, 0);
                   },
                   SYS_recvfrom},
        FilterCase{"read", [] { return in_1(SYS_read, kCommandFd, 0, 0); }, SYS_read},
        FilterCase{"mmap_of_data",
                   [] { return in_1(SYS_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); },
                   -1},
        FilterCase{"mmap_of_code_of_guest_memory",
                   [] { return in_1(SYS_mmap, 0, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, kGuestMemoryFd, 0); }, -1},
        FilterCase{"mmap_of_anonymous_code",
                   [] { return in_1(SYS_mmap, 0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); },
                   SYS_mmap},
        FilterCase{"mmap_of_writable_code",
                   [] {
                     // Writable and executable together is allowed here because the mapping is of
                     // guest memory; executable mappings of anonymous memory or of the control
                     // block are refused.
                     return in_1(SYS_mmap, 0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED, kGuestMemoryFd, 0);
                   },
                   -1},
        FilterCase{"mmap_of_code_of_the_control_block",
                   [] { return in_1(SYS_mmap, 0, 4096, PROT_READ | PROT_EXEC, MAP_SHARED, kEventFd - 2, 0); },
                   SYS_mmap},
        FilterCase{"mprotect_to_read_only",
                   [] {
                     // This preparing mmap is plain data, which the filter allows, so the outcome
                     // belongs to the mprotect.
                     void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                     return in_1(SYS_mprotect, long(p), 4096, PROT_READ);
                   },
                   -1, 0, true},
        FilterCase{"mprotect_to_code",
                   [] {
                     void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                     return in_1(SYS_mprotect, long(p), 4096, PROT_READ | PROT_EXEC);
                   },
                   SYS_mprotect},
        FilterCase{"clone_of_a_thread", [] { return in_1(SYS_clone, kThreadFlags, 0, 0, 0, kNonCanonical); }, -1,
                   -EPERM, true},
        FilterCase{"clone_of_a_process", [] { return in_1(SYS_clone, SIGCHLD, 0, 0, 0, 0); }, SYS_clone},
        FilterCase{"clone_of_a_thread_in_a_new_namespace",
                   [] { return in_1(SYS_clone, kThreadFlags | CLONE_NEWNET, 0, 0, 0, kNonCanonical); }, SYS_clone},
        FilterCase{"clone3", [] { return in_1(SYS_clone3, 0, 0); }, -1, -ENOSYS, true},
        FilterCase{"fork", [] { return in_1(SYS_fork); }, SYS_fork},
        FilterCase{"tgkill_of_its_own_thread", [] { return in_1(SYS_tgkill, getpid(), gettid(), 0); }, -1, 0, true},
        FilterCase{"tgkill_of_its_own_thread_to_stop", [] { return in_1(SYS_tgkill, getpid(), gettid(), SIGSTOP); },
                   SYS_tgkill},
        FilterCase{"tgkill_of_the_parent", [] { return in_1(SYS_tgkill, parent, parent, 0); }, SYS_tgkill},
        FilterCase{"tgkill_of_another_process", [] { return in_1(SYS_tgkill, 1, 1, 0); }, SYS_tgkill},
        FilterCase{"kill", [] { return in_1(SYS_kill, 1, 0); }, SYS_kill},
        FilterCase{"arch_prctl_to_read_fs",
                   [] {
                     unsigned long fs;
                     return in_1(SYS_arch_prctl, ARCH_GET_FS, long(&fs));
                   },
                   -1, 0, true},
        FilterCase{"arch_prctl_to_set_gs", [] { return in_1(SYS_arch_prctl, ARCH_SET_GS, 0); }, SYS_arch_prctl},
        FilterCase{"rt_sigaction", [] { return in_1(SYS_rt_sigaction, SIGSEGV, 0, 0, 8); }, SYS_rt_sigaction},
        FilterCase{"openat", [] { return in_1(SYS_openat, AT_FDCWD, long("/etc/passwd"), O_RDONLY); }, SYS_openat},
        FilterCase{"execve", [] { return in_1(SYS_execve, long("/bin/true"), 0, 0); }, SYS_execve},
        FilterCase{"socket", [] { return in_1(SYS_socket, AF_INET, SOCK_STREAM, 0); }, SYS_socket},
        FilterCase{"ptrace", [] { return in_1(SYS_ptrace, 0, 0, 0); }, SYS_ptrace},
        FilterCase{"process_vm_writev", [] { return in_1(SYS_process_vm_writev, 1, 0, 0, 0, 0, 0); },
                   SYS_process_vm_writev},
        FilterCase{"close", [] { return in_1(SYS_close, kCommandFd); }, SYS_close},
        FilterCase{"getppid_which_no_rule_names", [] { return in_1(SYS_getppid); }, SYS_getppid},
        FilterCase{"getpid_from_host_code", [] { return in_1(SYS_getpid) == 0 ? 0L : -1L; }, -1, 0, true},
        FilterCase{"getpid_from_below_4_gib", [] { return low_getpid(); }, SYS_getpid},
        FilterCase{"getpid_of_i386_through_int_0x80",
                   [] {
                     // int 0x80 enters through the i386 call table, where numbers mean other calls
                     // than in 64-bit code: 20 is getpid here but writev there. The report must
                     // carry the i386 number, 20.
                     long r = 20;  // getpid on i386
                     asm volatile("int $0x80" : "+a"(r)::"memory");
                     return r;
                   },
                   20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
