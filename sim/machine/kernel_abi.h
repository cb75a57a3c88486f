// The kernel's side of the system-call interface and the machine's address-space layout.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint8_t kKernelCallVector = 0x50;

enum class Kcall : uint32_t {
  create_proc = 0,
  yield = 1,
  block_thread = 2,
  unblock_thread = 3,
  exit = 4,
  getpid = 6,
  alloc_memory = 7,  // ECX 0: kernel-chosen address in EBX; else map at ECX
  map_phys = 8,
  new_address_space = 9,
  copy_data = 10,  // ESI 0: put_data, address returned in EBX
  serial_print = 11,
  pthread_create = 14,
  rpc_call = 15,
  rpc_register_func = 16,
  rpc_deallocate_buf = 17,
  rpc_return = 18,
  pthread_exit = 19,
  check_proc_exists = 20,
  rpc_mark_as_init = 21,
  rpc_is_init = 22,
};

const char* kcall_name(uint32_t number);  // null for a number the kernel does not serve

enum ThreadStateArg : uint32_t { kThreadRunning = 0, kThreadReady = 1, kThreadExited = 2, kThreadBlocked = 3 };

inline constexpr uint32_t kPage = 4096;

// Where the kernel puts things in every address space. Images are linked below kHeapBase.
namespace layout {
inline constexpr uint32_t kHeapBase = 0x10000000;  // alloc_memory runs, each followed by a guard page
inline constexpr uint32_t kHeapEnd = 0x80000000;
inline constexpr uint32_t kPhysWindow = 0x80000000;  // map_phys windows
inline constexpr uint32_t kStackBase = 0x90000000;   // thread stacks, a guard page below each
inline constexpr uint32_t kStackPages = 16;
inline constexpr uint32_t kScratchBase = 0xA0000000;  // pages mapped for tests
inline constexpr uint32_t kMessageBase = 0xC0000000;  // request and reply slots, a guard page after each
inline constexpr uint32_t kMessageEnd = 0xFF000000;
// Return addresses that no code lives at: a thread that returns to one of them is noticed.
inline constexpr uint32_t kCallReturn = 0xFFFFC000;     // a function called by the host
inline constexpr uint32_t kThreadReturn = 0xFFFFD000;   // a pthread's start routine
inline constexpr uint32_t kHandlerReturn = 0xFFFFE000;  // an RPC handler (which must pthread_exit)
inline constexpr uint32_t kKernelPage = 0xFFFF0000;     // descriptor table and start-up stub
// The native machine's gate, the far-call target of every patched kernel-call site: a mapping
// over it would cut the process off from the kernel, so no memory map lets anything lie there,
// on either machine, for the two to refuse the same calls.
inline constexpr uint32_t kGatePage = 0xFFFF8000;
static_assert(kMessageEnd <= kGatePage && kKernelPage + kPage <= kGatePage, "kernel-chosen places lie below the gate");
}  // namespace layout

// Descriptor table of every address space.
inline constexpr uint16_t kKernelCode = 0x08, kKernelData = 0x10, kUserCode = 0x1B, kUserData = 0x23;

}  // namespace sim
