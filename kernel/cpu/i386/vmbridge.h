// Cross-address-space buffer mapping: the kernel side of the copy_data / put_data call.
//
// Nothing is copied. The physical pages under a buffer of the current address space become
// mapped, user-accessible and writable, in another address space too, so both sides see
// each other's stores. Only the physical address of the buffer's first byte is looked up
// and the pages after it are taken in physical order: a buffer whose pages are not
// physically consecutive shows the wrong memory past its first page.
//
// Where the bytes land. Mapping works on whole pages, so the buffer keeps its offset within
// its first page, data & 0xFFF, on the other side:
//   vmbridge_copy_data: data[i] is at (virt_addr & ~0xFFF) + (data & 0xFFF) + i. A caller
//     that passes a virt_addr with the same page offset as data finds the buffer at exactly
//     virt_addr.
//   vmbridge_put_data: the result is page-aligned; data[i] is at result + (data & 0xFFF) + i.
//     The caller knows data, so it adds the offset itself before handing the address on.
//
// How many pages. size / 4096 + 1, the count copy_data and put_data promise: 1 page for 0
// to 4095 bytes, 2 for 4096, 3 for exactly two pages. A buffer that starts late in its page
// can reach one page further than that count: when (data & 0xFFF) + (size & 0xFFF) > 4096
// one more page is mapped, so no byte of the buffer is ever left out. For a page-aligned
// buffer the count is always exactly size / 4096 + 1.
//
// Both functions make the target address space current while they map and make the
// caller's space current again before they return; nothing else may use the current
// address space in between (call them with the thread not rescheduled).
#ifndef KERNEL_CPU_I386_VMBRIDGE_H
#define KERNEL_CPU_I386_VMBRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maps the buffer at virt_addr in the address space whose page-directory base is cr3.
void vmbridge_copy_data(void* cr3, void* data, uint32_t size, void* virt_addr);

// Maps the buffer at a free place in the address space cr3 and returns the page-aligned
// address of the place there.
void* vmbridge_put_data(void* cr3, void* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
