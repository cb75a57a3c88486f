// What a native process keeps of the host once it has set itself up. Its guest may run any
// x86-64 code inside the process and call any code of it, so nothing here trusts where a
// system call comes from: every call the process may make is checked on its arguments, and
// the process sits in namespaces of its own with an empty root, no capabilities and limits.
//
// The machine starts each process in new user, PID, mount, network and IPC namespaces where
// the host allows it (as root, under the unprivileged user "nobody", so that the limit on
// threads holds); the process then takes an empty, read-only root, drops every capability,
// sets its limits and installs the filter, in that order.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim::native {

// The thread flags of the C library's pthread_create: the only clone a process makes.
inline constexpr uint32_t kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                              CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// Installs the system-call filter on the calling process (every thread it starts after).
// Allowed, and only so:
//   write on the event pipe; sendto and recvfrom on the command socket;
//   mmap with PROT_EXEC only of guest memory; mprotect never with PROT_EXEC;
//   clone only with kThreadCloneFlags; tgkill only of own_pid's threads, never SIGSTOP;
//   arch_prctl only to get or set the FS base; and the calls a thread needs to run and end.
// clone3 fails with ENOSYS (its flags lie in memory the filter cannot read), so that the C
// library falls back to clone. Every other call, every i386 call and every call from below
// 4 GiB traps with SIGSYS: the process's handler reports it, and the call is not made.
// False when the host refuses the filter.
bool install_system_call_filter(pid_t own_pid);

// Takes an empty, read-only root (a tmpfs over /tmp, in the process's own mount namespace)
// and drops every capability. Empty when done, else what failed.
std::string enter_empty_root();
std::string drop_capabilities();

// Limits on descriptors, threads, address space, files and core dumps; own_namespaces: the
// process is in a user namespace of its own, where its threads are counted apart.
std::string set_limits(bool own_namespaces);

// The name of an x86-64 system call the filter is likely to see, else "system call N".
std::string system_call_name(uint32_t number);

}  // namespace sim::native
