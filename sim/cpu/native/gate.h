// The native machine's fast way into its kernel. A kernel-call site of a 32-bit image (a 5-byte
// no-op and int $0x50) is rewritten into lcall $0x33, $gate; the gate, a 64-bit stub on a page
// below 4 GiB, saves the caller's registers, moves to the host stack of the calling thread and
// calls the kernel's handler there, with the thread's FS base (its TLS) and the host's MXCSR and
// x87 control word in place, then returns right after the site. An int $0x50 that is not a
// recorded site still traps as before. x86-64 Linux only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/elf_image.h"

namespace sim::native {

// Linux's user code selectors: 64-bit code (the gate) and 32-bit code (the guest).
inline constexpr uint16_t kHostCodeSelector = 0x33;
inline constexpr uint16_t kGuestCodeSelector = 0x23;

// The 32-bit registers of one kernel call. The handler reads the call in eax, ebx, ecx, edx and
// esi and leaves its results in ebx, ecx and edi; whatever it leaves in the others the caller
// gets too, except esp (the caller's stack pointer at the site), which it must not change.
struct GateRegs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
};
static_assert(sizeof(GateRegs) == 32 && offsetof(GateRegs, edi) == 20 && offsetof(GateRegs, esp) == 28,
              "gate.S stores and loads GateRegs at these offsets");

// Runs on the host stack of the guest's thread; it must not throw (the gate has no unwind
// information).
using GateHandler = void (*)(GateRegs&) noexcept;

// What each host thread that runs guest code keeps for the gate.
struct GateThread {
  uint64_t host_rsp = 0;  // the frame of run_guest, where the gate calls the handler
  uint32_t leave = 0;     // set by leave_guest(): the gate returns from run_guest instead
  uint32_t host_mxcsr = 0;
  uint16_t host_fpu_control = 0;
};
static_assert(offsetof(GateThread, leave) == 8 && offsetof(GateThread, host_mxcsr) == 12 &&
                  offsetof(GateThread, host_fpu_control) == 16,
              "gate.S reaches GateThread at these offsets");

// The far call that replaces the 7 bytes of a site: lcall $kHostCodeSelector, $gate.
std::array<uint8_t, sizeof kKernelCallSite> far_call_to(uint32_t gate);

// Rewrites the site at `site` (7 bytes of code) into the far call to gate. Throws
// std::runtime_error when those bytes are not a kernel-call site.
void patch_site(uint8_t* site, uint32_t gate);

// A copy of the image's segments with every recorded kernel-call site calling gate.
std::vector<Segment> patched_segments(const ElfImage& image, uint32_t gate);

// One gate: its page below 4 GiB, with the handler every call through it runs. Unmapped when
// destroyed.
class Gate {
 public:
  // Maps the page at address (page-aligned, below 4 GiB, not mapped yet). Throws
  // std::runtime_error saying why it cannot.
  Gate(uint32_t address, GateHandler handler);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  uint32_t address() const { return address_; }

 private:
  uint32_t address_;
};

// Runs 32-bit code on this host thread at eip with the stack esp (both below 4 GiB, mapped, the
// stack writable) until a handler calls leave_guest(). DS and ES hold the 32-bit data selector
// from then on. A signal handler that ends a guest run instead (a fault, a trapped int $0x50
// that ends the thread) resumes the thread in 64-bit mode at leave_address() with RSP at
// this_gate_thread().host_rsp; run_guest then returns with the host's FS, MXCSR and x87
// control word.
void run_guest(uint32_t eip, uint32_t esp);
// Called by a handler: when it returns, run_guest returns instead of the guest resuming.
void leave_guest();
GateThread& this_gate_thread();
uint64_t leave_address();

// Empty when this host can run 32-bit code in a 64-bit process and call a gate from it (it
// tries, in a child process); else why not, in a few words.
std::string why_no_32bit_code();

}  // namespace sim::native
