#ifndef _MEMORY_H
#define _MEMORY_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* num_pages fresh pages at an address the kernel chooses, or 0 when it has none. */
void* alloc_memory(int num_pages);
void alloc_memory_virt(int num_pages, void* addr);
void* map_phys(void* phys_addr, size_t num_pages);
void* new_address_space(void);
void copy_data(void* address_space, void* data, size_t size, void* virt_addr);
void* put_data(void* address_space, void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
