/*
 * Thin wrappers that pass page counts, addresses and address spaces to the kernel and take any
 * result from EBX.
 */
#include <memory.h>

#include "kcall.h"

extern "C" {

void* alloc_memory(int num_pages) { return (void*)kcall(KCALL_ALLOC_MEMORY, num_pages, 0).ebx; }

void alloc_memory_virt(int num_pages, void* addr) { kcall(KCALL_ALLOC_MEMORY, num_pages, word(addr)); }

void* map_phys(void* phys_addr, size_t num_pages) {
  return (void*)kcall(KCALL_MAP_PHYS, word(phys_addr), num_pages).ebx;
}

void* new_address_space(void) { return (void*)kcall(KCALL_NEW_ADDRESS_SPACE).ebx; }

void copy_data(void* address_space, void* data, size_t size, void* virt_addr) {
  kcall(KCALL_COPY_DATA, word(address_space), word(data), size, word(virt_addr));
}

// Shares copy_data's call number, with zero in ESI where that passes virt_addr; the address comes
// back in EBX.
void* put_data(void* address_space, void* data, size_t size) {
  return (void*)kcall(KCALL_COPY_DATA, word(address_space), word(data), size, 0).ebx;
}
}
