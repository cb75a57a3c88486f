// What the machine and a native process share: the control block (a mailbox per guest thread),
// the commands the process's agent thread takes, and the descriptors it finds at start.
//
// A guest thread that traps posts its registers in its mailbox and sets the state to kPosted;
// the kernel finds it there by looking at the mailboxes of the threads it runs. The thread then
// waits on the state word until the kernel sets kResume, with the registers to resume with, or
// kEnd: first spinning, then asleep on it as a futex (over shared memory, so never a private
// one), after setting kAsleep beside the state so that the kernel knows to wake it. A kernel
// that has found nothing to do for a while says so in `kernel_asleep` and sleeps in poll on the
// event pipe; a thread that posts while it does writes a byte there. The end of the pipe is
// also how the kernel learns that the process died.
//
// A host thread whose guest thread ended stays with its mailbox (kParked), so that the kernel
// can start the next guest thread there without the agent. The machine allocates the other
// mailboxes (kIdle to kStarting) and has the agent start a host thread for each.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gate.h"  // the code selectors
#include "machine/kernel_abi.h"

namespace sim::native {

inline constexpr int kGuestMemoryFd = 3;  // memfd of guest memory, file offset = guest address
inline constexpr int kControlFd = 4;      // memfd of the Control block
inline constexpr int kCommandFd = 5;      // seqpacket socket: Command in, a 32-bit answer out for kMap
inline constexpr int kEventFd = 6;        // pipe: a byte for a sleeping kernel; its end, the process's

inline constexpr uint32_t kMailboxes = 4096;
// The gate's page in every native process: every memory map keeps it free of the guest's regions.
inline constexpr uint32_t kGatePage = sim::layout::kGatePage;
inline constexpr uint16_t kGuestDataSelector = 0x2b;

enum State : uint32_t { kIdle = 0, kStarting = 1, kRunning = 2, kPosted = 3, kResume = 4, kEnd = 5, kParked = 6 };
// Beside kPosted or kParked: the thread sleeps on the state word, and whoever changes the state
// must wake it.
inline constexpr uint32_t kAsleep = 0x100;
// How a waiting side spins before it sleeps, the kernel as a guest thread. Each round is a
// pause, and from the kSpinBeforeYield-th on every 16th gives the core up, so that on a few
// cores whoever would answer gets to run. Where each side has a core most answers come within
// those first rounds (about 2 µs), and a yield, a system call, costs a microsecond or more:
// given up every 16th round from the start, waits for answers a microsecond away each paid one,
// and a mount of a million members took 0.5 s longer. A spin that ran out is halved for the next wait and one that did
// not is doubled, from kLeastSpin up to the machine's most: where every core is taken the answer cannot come within the
// spin, and full spins would only starve the rest.
inline constexpr uint32_t kLeastSpin = 16;
inline constexpr uint32_t kSpinBeforeYield = 64;

inline void spin_round(uint32_t round) {
  if (round >= kSpinBeforeYield && round % 16 == 15) sched_yield();
  else __builtin_ia32_pause();
}

inline uint32_t next_spin(uint32_t spin, bool ran_out, uint32_t most) {
  return ran_out ? std::max(spin / 2, std::min(kLeastSpin, most)) : std::min(2 * spin, most);
}

// A kernel call trapped (int 0x50 as a signal) or through the gate (a patched site).
enum Kind : uint32_t { kKernelCall = 0, kFault = 1, kGateCall = 2 };
// A fault's vector (trapno) when the gate was entered by a far call anywhere but its start; its
// address is where that call went.
inline constexpr uint32_t kOddGateEntry = 0x100;

struct Mailbox {
  std::atomic<uint32_t> state;
  uint32_t kind;      // of a posted event
  uint32_t regs[10];  // EAX EBX ECX EDX ESI EDI EBP ESP EIP EFLAGS (sim::Reg's order)
  // A fault: the signal, its si_code, the vector (REG_TRAPNO), the page-fault error code
  // (REG_ERR), the address (si_addr; for SIGSYS the system call's number), the code selector.
  uint32_t signal, code, trapno, error, address, selector;
  uint32_t syscall_arch;  // SIGSYS: the AUDIT_ARCH_* of the refused call
  int32_t host_tid;       // for the stop signal, as the process sees it
  uint32_t rip_high;      // a fault in 64-bit code: the upper half of its address (regs[8] the lower)
  uint32_t pad[11];
};
static_assert(sizeof(Mailbox) == 128);
static_assert(offsetof(Mailbox, regs) == 8);
static_assert(offsetof(Mailbox, signal) == 48);
static_assert(offsetof(Mailbox, host_tid) == 76);
static_assert(offsetof(Mailbox, rip_high) == 80);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct Control {
  std::atomic<uint32_t> kernel_asleep;  // set by the kernel while it sleeps in poll
  uint32_t spin_rounds;                 // of the pause loop, before a waiting thread sleeps
  uint32_t pad[30];
  Mailbox boxes[kMailboxes];
};
static_assert(offsetof(Control, boxes) == 128);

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

// How a native process ends when it cannot go on, for the machine's report.
enum ExitStatus : int {
  kMachineGone = 70,  // the event pipe's reader is gone
  kNoAltStack = 71,
  kNoFilter = 72,
  kBadCommand = 73,
  kNoThread = 74,
  kNoReservation = 75,
  kNoControl = 76,
  kNoGate = 77,
  kBadWake = 78,
  kNoEmptyRoot = 79,
  kNoLimits = 80,
  kCapabilitiesKept = 81,
  kCannotStart = 127,  // the machine could not confine or exec it
};

inline const char* exit_status_text(int status) {
  switch (status) {
    case kMachineGone: return "the machine was gone";
    case kNoAltStack: return "no alternate signal stack for a thread";
    case kNoFilter: return "the host refused its system-call filter";
    case kBadCommand: return "a command it does not take";
    case kNoThread: return "no host thread for a guest thread";
    case kNoReservation: return "guest addresses taken before it reserved them";
    case kNoControl: return "no control block";
    case kNoGate: return "no gate";
    case kBadWake: return "a thread woken into a state it does not know";
    case kNoEmptyRoot: return "no empty root";
    case kNoLimits: return "limits not set";
    case kCapabilitiesKept: return "capabilities it could not drop";
    case kCannotStart: return "it could not start";
    default: return nullptr;
  }
}

}  // namespace sim::native
