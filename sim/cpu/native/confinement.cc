#include "confinement.h"

#include <asm/prctl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "native_control.h"

namespace sim::native {

namespace {

constexpr uint32_t kRefuse = SECCOMP_RET_TRAP;
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;

constexpr uint32_t arg_low(int n) { return offsetof(seccomp_data, args) + 8 * n; }

// A filter program: each rule compares the call's number and, where it matches, decides on
// the call's arguments, ending in its own returns; a call no rule matches is refused.
struct Filter {
  std::vector<sock_filter> code;

  void load(uint32_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void give(uint32_t action) { code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump(uint16_t how, uint32_t k, uint8_t if_true, uint8_t if_false) {
    code.push_back(BPF_JUMP(BPF_JMP | how | BPF_K, k, if_true, if_false));
  }
  // The call nr, decided by body.
  void rule(uint32_t nr, const std::vector<sock_filter>& body) {
    load(offsetof(seccomp_data, nr));
    jump(BPF_JEQ, nr, 0, uint8_t(body.size()));
    code.insert(code.end(), body.begin(), body.end());
  }
};

std::vector<sock_filter> always(uint32_t action) { return {BPF_STMT(BPF_RET | BPF_K, action)}; }

// Allowed when argument n (its low 32 bits, all the kernel reads of an int) is k.
std::vector<sock_filter> when_arg_is(int n, uint32_t k) {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(n)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, kAllow), BPF_STMT(BPF_RET | BPF_K, kRefuse)};
}

// Allowed when argument n is k or j.
std::vector<sock_filter> when_arg_is_either(int n, uint32_t k, uint32_t j) {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(n)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 1, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, j, 0, 1), BPF_STMT(BPF_RET | BPF_K, kAllow),
          BPF_STMT(BPF_RET | BPF_K, kRefuse)};
}

// mmap: executable only where the mapping is of guest memory.
std::vector<sock_filter> mmap_rule() {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(4)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(kGuestMemoryFd), 1, 0),
          BPF_STMT(BPF_RET | BPF_K, kRefuse),
          BPF_STMT(BPF_RET | BPF_K, kAllow)};
}

// mprotect: never executable; the gate's page was made so before the filter.
std::vector<sock_filter> mprotect_rule() {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, kRefuse), BPF_STMT(BPF_RET | BPF_K, kAllow)};
}

// tgkill: a thread of this process, and never the signal that would stop it for good.
std::vector<sock_filter> tgkill_rule(pid_t own_pid) {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(own_pid), 0, 3),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGSTOP, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, kAllow),
          BPF_STMT(BPF_RET | BPF_K, kRefuse)};
}

std::vector<sock_filter> arch_prctl_rule() {
  return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH_SET_FS, 1, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH_GET_FS, 0, 1), BPF_STMT(BPF_RET | BPF_K, kAllow),
          BPF_STMT(BPF_RET | BPF_K, kRefuse)};
}

}  // namespace

bool install_system_call_filter(pid_t own_pid) {
  Filter f;
  // i386 calls (int 0x80, sysenter, syscall from 32-bit code) and x86-64 calls from below 4
  // GiB, where only guest code lies, are the guest's: refused, and reported as its own.
  f.load(offsetof(seccomp_data, arch));
  f.jump(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0);
  f.give(kRefuse);
  f.load(offsetof(seccomp_data, instruction_pointer) + 4);
  f.jump(BPF_JEQ, 0, 0, 1);
  f.give(kRefuse);
  f.rule(SYS_write, when_arg_is(0, kEventFd));
  f.rule(SYS_sendto, when_arg_is(0, kCommandFd));
  f.rule(SYS_recvfrom, when_arg_is(0, kCommandFd));
  f.rule(SYS_mmap, mmap_rule());
  f.rule(SYS_mprotect, mprotect_rule());
  f.rule(SYS_clone, when_arg_is(0, kThreadCloneFlags));
  f.rule(SYS_clone3, always(SECCOMP_RET_ERRNO | ENOSYS));
  f.rule(SYS_tgkill, tgkill_rule(own_pid));
  f.rule(SYS_arch_prctl, arch_prctl_rule());
  // madvise only as the C library gives a thread's stack back and as the agent touches the pages
  // it mapped: advice that would merge pages with other processes' or mark one as broken
  // hardware reaches past the process.
  f.rule(SYS_madvise, when_arg_is_either(2, MADV_DONTNEED, MADV_POPULATE_WRITE));
  for (uint32_t nr :
       {SYS_munmap, SYS_brk, SYS_futex, SYS_exit, SYS_exit_group, SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_sigaltstack,
        SYS_gettid, SYS_getpid, SYS_set_robust_list, SYS_rseq, SYS_sched_yield, SYS_getrandom})
    f.rule(nr, always(kAllow));
  f.give(kRefuse);
  sock_fprog prog{static_cast<unsigned short>(f.code.size()), f.code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

std::string enter_empty_root() {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  // The copies of the host's mounts this namespace began with are let go of whole: a copy
  // would keep each mount alive (a FUSE mount the host unmounts, say) for as long as this
  // process runs.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making the mounts private");
  if (mount("arcvol", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k,mode=0555") != 0)
    return failed("mounting an empty root");
  if (chdir("/tmp") != 0 || syscall(SYS_pivot_root, ".", ".") != 0) return failed("entering the empty root");
  if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) return failed("letting go of the host's mounts");
  return "";
}

std::string drop_capabilities() {
  // The bounding set needs CAP_SETPCAP to shrink; without it there is nothing to keep.
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL)
      return std::string("dropping from the bounding set: ") + std::strerror(errno);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) return std::string("capset: ") + std::strerror(errno);
  return "";
}

std::string set_limits(bool own_namespaces) {
  struct Limit {
    int resource;
    rlim_t most;
    const char* name;
  };
  // Address space: the 4 GiB of guest addresses, a stack and an alternate stack for each
  // thread a mailbox can hold, and room for the program and its heap.
  constexpr rlim_t kAddressSpace = (4ull << 30) + kMailboxes * (512ull << 10) + (1ull << 30);
  const Limit limits[] = {
      {RLIMIT_NOFILE, rlim_t(kEventFd) + 1, "descriptors"},
      // Counted per user of the user namespace the process made before it sets this (as root
      // the machine runs them as "nobody", where it holds): each guest's count is its own, so
      // one that takes all of its threads leaves the others theirs; above its namespace they
      // count toward the user outside, held to the limit that user had when the namespace was
      // made. There a thread for each mailbox, the agent and a few more: every thread takes
      // one of the host's pids, of which a host may have as few as 32,768, and a guest that
      // starts threads of its own holds no more than it could use. Without a namespace of its
      // own the count is all of its user's processes: room for a few with every mailbox in use.
      {RLIMIT_NPROC, own_namespaces ? rlim_t(kMailboxes) + 16 : 4 * rlim_t(kMailboxes), "threads"},
      {RLIMIT_AS, kAddressSpace, "address space"},
      {RLIMIT_FSIZE, 0, "file size"},
      {RLIMIT_CORE, 0, "core dumps"},
      {RLIMIT_MEMLOCK, 0, "locked memory"},
      {RLIMIT_MSGQUEUE, 0, "message queues"},
  };
  for (const Limit& l : limits) {
    rlimit r{l.most, l.most};
    if (setrlimit(l.resource, &r) != 0) return std::string("limiting ") + l.name + ": " + std::strerror(errno);
  }
  return "";
}

std::string system_call_name(uint32_t number) {
  struct Named {
    uint32_t number;
    const char* name;
  };
  static const Named names[] = {
      {SYS_read, "read"},
      {SYS_write, "write"},
      {SYS_open, "open"},
      {SYS_close, "close"},
      {SYS_mmap, "mmap"},
      {SYS_mprotect, "mprotect"},
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_ioctl, "ioctl"},
      {SYS_pread64, "pread64"},
      {SYS_pwrite64, "pwrite64"},
      {SYS_writev, "writev"},
      {SYS_pipe, "pipe"},
      {SYS_mremap, "mremap"},
      {SYS_madvise, "madvise"},
      {SYS_dup, "dup"},
      {SYS_dup2, "dup2"},
      {SYS_getppid, "getppid"},
      {SYS_socket, "socket"},
      {SYS_connect, "connect"},
      {SYS_accept, "accept"},
      {SYS_sendto, "sendto"},
      {SYS_recvfrom, "recvfrom"},
      {SYS_sendmsg, "sendmsg"},
      {SYS_recvmsg, "recvmsg"},
      {SYS_bind, "bind"},
      {SYS_listen, "listen"},
      {SYS_clone, "clone"},
      {SYS_fork, "fork"},
      {SYS_vfork, "vfork"},
      {SYS_execve, "execve"},
      {SYS_kill, "kill"},
      {SYS_fcntl, "fcntl"},
      {SYS_ptrace, "ptrace"},
      {SYS_setpgid, "setpgid"},
      {SYS_setsid, "setsid"},
      {SYS_prctl, "prctl"},
      {SYS_arch_prctl, "arch_prctl"},
      {SYS_mount, "mount"},
      {SYS_tkill, "tkill"},
      {SYS_tgkill, "tgkill"},
      {SYS_openat, "openat"},
      {SYS_unshare, "unshare"},
      {SYS_process_vm_readv, "process_vm_readv"},
      {SYS_process_vm_writev, "process_vm_writev"},
      {SYS_memfd_create, "memfd_create"},
      {SYS_execveat, "execveat"},
      {SYS_pidfd_open, "pidfd_open"},
      {SYS_clone3, "clone3"},
      {SYS_io_uring_setup, "io_uring_setup"},
      {SYS_userfaultfd, "userfaultfd"},
      {SYS_exit_group, "exit_group"},
  };
  for (const Named& n : names)
    if (n.number == number) return n.name;
  return "system call " + std::to_string(number);
}

}  // namespace sim::native
