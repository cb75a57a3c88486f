// The kernel-call boundary: interrupt 0x50, the call number in EAX, arguments in EBX, ECX,
// EDX and ESI. Results come back in EBX, in EDI (rpc_call) or in CL (the yes/no calls).
//
// Every call site is a kernel-call site that a loader may patch: a 5-byte no-op
// (nopl 0x0(%eax,%eax,1), 0F 1F 44 00 00) and then int $0x50 (CD 50). A loader that has a
// faster way into its kernel rewrites those 7 bytes into one far call, lcall $sel, $gate
// (9A imm32 imm16), which returns right after the old int; elsewhere the no-op just runs.
// The address of each site's no-op is a 32-bit word of the section .kcall_sites. That section
// is not loaded (no program sees it in memory); the linker still resolves its words, and
// every copy of the asm, inlined or duplicated by the compiler, records its own site.
#pragma once

#include <stdint.h>

enum kcall_number : uint32_t {
  KCALL_CREATE_PROC = 0,
  KCALL_YIELD = 1,
  KCALL_BLOCK_THREAD = 2,
  KCALL_UNBLOCK_THREAD = 3,
  KCALL_EXIT = 4,
  KCALL_GETPID = 6,
  KCALL_ALLOC_MEMORY = 7,
  KCALL_MAP_PHYS = 8,
  KCALL_NEW_ADDRESS_SPACE = 9,
  KCALL_COPY_DATA = 10,
  KCALL_SERIAL_PRINT = 11,
  KCALL_PTHREAD_CREATE = 14,
  KCALL_RPC_CALL = 15,
  KCALL_RPC_REGISTER_FUNC = 16,
  KCALL_RPC_DEALLOCATE_BUF = 17,
  KCALL_RPC_RETURN = 18,
  KCALL_PTHREAD_EXIT = 19,
  KCALL_CHECK_PROC_EXISTS = 20,
  KCALL_RPC_MARK_AS_INIT = 21,
  KCALL_RPC_IS_INIT = 22,
};

struct kcall_result {
  uint32_t ebx, ecx, edi;
};

static inline kcall_result kcall(kcall_number n, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0,
                                 uint32_t esi = 0) {
  uint32_t eax = n, edi;
  asm volatile(
      "1:\t.byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"  // the assembler would drop the zero displacement
      "int $0x50\n\t"
      ".pushsection .kcall_sites, \"\", @progbits\n\t"
      ".p2align 2\n\t"
      ".long 1b\n\t"
      ".popsection"
      : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+S"(esi), "=D"(edi)
      :
      : "memory", "cc");
  return {ebx, ecx, edi};
}

template <typename T>
static inline uint32_t word(T v) {
  return (uint32_t)(uintptr_t)v;
}
