// What the machine and a native process share: the control block (a mailbox per guest thread),
// the commands the process's agent thread takes, and the descriptors it finds at start.
//
// A guest thread that traps posts its registers in its mailbox, sets the state to kPosted,
// writes its mailbox number to the event pipe and waits on the state word (a futex over shared
// memory, so never a private one) until the kernel sets kResume, with the registers to resume
// with, or kEnd. The machine allocates mailboxes (kIdle to kStarting); the thread gives its
// mailbox back (kIdle) once it has left guest code for good.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gate.h"  // the code selectors

namespace sim::native {

inline constexpr int kGuestMemoryFd = 3;  // memfd of guest memory, file offset = guest address
inline constexpr int kControlFd = 4;      // memfd of the Control block
inline constexpr int kCommandFd = 5;      // seqpacket socket: Command in, a 32-bit answer out for kMap
inline constexpr int kEventFd = 6;        // pipe: mailbox numbers out

inline constexpr uint32_t kMailboxes = 4096;
// The gate's page in every native process: no region of the guest's lies there.
inline constexpr uint32_t kGatePage = 0xFFFF8000;
inline constexpr uint16_t kGuestDataSelector = 0x2b;

enum State : uint32_t { kIdle = 0, kStarting = 1, kRunning = 2, kPosted = 3, kResume = 4, kEnd = 5 };
// A kernel call trapped (int 0x50 as a signal) or through the gate (a patched site).
enum Kind : uint32_t { kKernelCall = 0, kFault = 1, kGateCall = 2 };

struct Mailbox {
  std::atomic<uint32_t> state;
  uint32_t kind;      // of a posted event
  uint32_t regs[10];  // EAX EBX ECX EDX ESI EDI EBP ESP EIP EFLAGS (sim::Reg's order)
  // A fault: the signal, its si_code, the vector (REG_TRAPNO), the page-fault error code
  // (REG_ERR), the address (si_addr; for SIGSYS the system call's number), the code selector.
  uint32_t signal, code, trapno, error, address, selector;
  uint32_t syscall_arch;  // SIGSYS: the AUDIT_ARCH_* of the refused call
  int32_t host_tid;       // for the stop signal
  uint32_t pad[12];
};
static_assert(sizeof(Mailbox) == 128);
static_assert(offsetof(Mailbox, regs) == 8);
static_assert(offsetof(Mailbox, signal) == 48);
static_assert(offsetof(Mailbox, host_tid) == 76);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct Control {
  Mailbox boxes[kMailboxes];
};

enum CommandKind : uint32_t { kMap = 1, kStart = 2 };

struct Command {
  uint32_t kind;
  uint32_t box;    // kStart: the mailbox holding the thread's first registers
  uint32_t start;  // kMap: [start, start + size) with rights perms (PROT_*)
  uint32_t size;
  uint32_t perms;
};
static_assert(sizeof(Command) == 20);

// The signal the machine sends a guest thread to have it post where it is (wall-clock limit).
inline constexpr int kStopSignal = 10;  // SIGUSR1

}  // namespace sim::native
