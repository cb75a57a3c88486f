/*
 * Turns the recorded kernel-call sites of a 32-bit image into far calls and builds the executable
 * page those calls land on. A Gate copies the assembly stub to a low address and fills in its
 * slots. run_guest then enters 32-bit code, and the handler in the slot runs for each call until
 * leave_guest sets the flag in the calling thread's record. At the end, a forked child runs that
 * whole path once to find out whether the host supports it.
 */
#include "gate.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "machine/kernel_abi.h"

extern "C" {
// gate.S
extern const char arcvol_gate_stub[], arcvol_gate_stub_end[];
// Labels inside the stub; the constructor of Gate uses only their distance from its start, to fill
// the same places in the copy.
extern const char arcvol_gate_thread_offset_slot[], arcvol_gate_handler_slot[], arcvol_gate_leave_slot[];
void arcvol_gate_run_guest(uint32_t eip, uint32_t esp, sim::native::GateThread* thread);
void arcvol_gate_leave();
}

namespace sim::native {
namespace {

thread_local GateThread gate_thread;

// Where the gate finds a thread's GateThread: FS base plus this. The same in every thread, as
// the record is in the program's own (static) TLS block; run_guest checks that it holds.
int64_t gate_thread_offset() {
  uint64_t thread_pointer;
  asm("movq %%fs:0, %0" : "=r"(thread_pointer));  // the x86-64 TLS ABI keeps the FS base at FS:0
  return int64_t(reinterpret_cast<uintptr_t>(&gate_thread) - thread_pointer);
}

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

// Opcode 0x9A takes a 32-bit offset and then a 16-bit selector, both low byte first: gate
// 0x12345000 gives 9A 00 50 34 12 33 00.
std::array<uint8_t, sizeof kKernelCallSite> far_call_to(uint32_t gate) {
  return {0x9A,
          uint8_t(gate),
          uint8_t(gate >> 8),
          uint8_t(gate >> 16),
          uint8_t(gate >> 24),
          uint8_t(kHostCodeSelector),
          uint8_t(kHostCodeSelector >> 8)};
}

// Patching the same site twice throws, since the far call no longer matches the expected bytes.
void patch_site(uint8_t* site, uint32_t gate) {
  if (std::memcmp(site, kKernelCallSite, sizeof kKernelCallSite) != 0)
    throw std::runtime_error("not a kernel-call site: the 7 bytes are not a 5-byte no-op and int $0x50");
  std::array<uint8_t, sizeof kKernelCallSite> call = far_call_to(gate);
  std::memcpy(site, call.data(), call.size());
}

// A site is patched only if all 7 bytes lie in an executable segment: with 0x100 bytes at 0x1000,
// 0x10F9 fits and 0x10FA does not. Testing site >= s.vaddr first keeps the unsigned subtraction
// from wrapping.
std::vector<Segment> patched_segments(const ElfImage& image, uint32_t gate) {
  std::vector<Segment> segments = image.segments();
  for (uint32_t site : image.kernel_call_sites())
    for (Segment& s : segments)
      if (s.executable && site >= s.vaddr && site - s.vaddr + sizeof kKernelCallSite <= s.bytes.size())
        patch_site(s.bytes.data() + (site - s.vaddr), gate);
  return segments;
}

// The page is writable while it is filled and executable only afterwards, never both. The Gate
// must outlive every run of code patched to call it, as its destructor unmaps the page.
Gate::Gate(uint32_t address, GateHandler handler) : address_(address) {
  size_t size = arcvol_gate_stub_end - arcvol_gate_stub;
  if (address % kPage != 0 || address == 0 || size > kPage)
    throw std::runtime_error("the gate needs a page of its own below 4 GiB, not " + hex(address));
  void* at = reinterpret_cast<void*>(uintptr_t(address));
  void* page = mmap(at, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page == MAP_FAILED)
    throw std::runtime_error("cannot map the gate at " + hex(address) + ": " + std::strerror(errno));
  if (page != at) {  // a kernel that takes MAP_FIXED_NOREPLACE for a hint
    munmap(page, kPage);
    throw std::runtime_error("cannot map the gate at " + hex(address) + ": the address is taken");
  }
  auto* bytes = static_cast<char*>(page);
  std::memset(bytes, 0xCC, kPage);  // int3
  std::memcpy(bytes, arcvol_gate_stub, size);
  // Maps a label in the program's stub to the same offset in the copy.
  auto slot = [&](const char* s) { return reinterpret_cast<uint64_t*>(bytes + (s - arcvol_gate_stub)); };
  *slot(arcvol_gate_thread_offset_slot) = uint64_t(gate_thread_offset());
  *slot(arcvol_gate_handler_slot) = reinterpret_cast<uint64_t>(handler);
  *slot(arcvol_gate_leave_slot) = leave_address();
  if (mprotect(page, kPage, PROT_READ | PROT_EXEC) != 0) {
    // Saved first, because munmap may overwrite errno.
    int error = errno;
    munmap(page, kPage);
    throw std::runtime_error("cannot make the gate executable: " + std::string(std::strerror(error)));
  }
}

Gate::~Gate() { munmap(reinterpret_cast<void*>(uintptr_t(address_)), kPage); }

void run_guest(uint32_t eip, uint32_t esp) {
  // Computed once, by the first thread to get here; each later call compares its own thread's
  // offset with it.
  static const int64_t offset = gate_thread_offset();
  if (gate_thread_offset() != offset)
    throw std::logic_error("the gate cannot reach this thread's record at a fixed offset from FS");
  arcvol_gate_run_guest(eip, esp, &gate_thread);
}

// Only sets a flag, so the handler still runs to its end.
void leave_guest() { gate_thread.leave = 1; }

GateThread& this_gate_thread() { return gate_thread; }

uint64_t leave_address() { return reinterpret_cast<uint64_t>(&arcvol_gate_leave); }

namespace {

void leave_at_once(GateRegs&) noexcept { leave_guest(); }

// In a child: 32-bit code that calls a gate, whose handler ends the run.
[[noreturn]] void try_32bit_code() {
  // MAP_32BIT keeps each page's address within 32 bits, as the casts below need.
  auto low = [](int prot) {
    void* p = mmap(nullptr, kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) _exit(2);
    return static_cast<uint8_t*>(p);
  };
  // Mapped and released at once just to learn a free low address for the Gate.
  uint8_t* gate_page = low(PROT_NONE);
  munmap(gate_page, kPage);
  Gate gate(uint32_t(reinterpret_cast<uintptr_t>(gate_page)), leave_at_once);
  uint8_t* code = low(PROT_READ | PROT_WRITE);
  std::memcpy(code, kKernelCallSite, sizeof kKernelCallSite);
  patch_site(code, gate.address());
  code[7] = 0x0F, code[8] = 0x0B;  // ud2, never reached
  mprotect(code, kPage, PROT_READ | PROT_EXEC);
  uint8_t* stack = low(PROT_READ | PROT_WRITE);
  // The stack grows down, so esp starts at the end of its page.
  run_guest(uint32_t(reinterpret_cast<uintptr_t>(code)), uint32_t(reinterpret_cast<uintptr_t>(stack + kPage)));
  // _exit skips the exit handlers and buffered output the child inherited from its parent.
  _exit(0);
}

}  // namespace

// The trial runs in a child so that a fatal signal there ends only the child and comes back as the
// reason.
std::string why_no_32bit_code() {
  pid_t child = fork();
  if (child < 0) return std::string("cannot fork to try 32-bit code: ") + std::strerror(errno);
  if (child == 0) try_32bit_code();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status))
    return "32-bit code does not run in a 64-bit process here (signal " + std::to_string(WTERMSIG(status)) +
           "; IA32 emulation off?)";
  return "no memory below 4 GiB for 32-bit code";
}

}  // namespace sim::native
