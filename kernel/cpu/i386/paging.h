// The kernel's paging routines, as the CPU support objects call them. The kernel proper
// defines them; each one works on the address space that is current (the one CR3 names)
// at the moment it runs.
#ifndef KERNEL_CPU_I386_PAGING_H
#define KERNEL_CPU_I386_PAGING_H

#include <stdint.h>

#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12

#ifdef __cplusplus
extern "C" {
#endif

// The physical address of the byte at virt, in the current address space. The byte's
// offset within its page comes back unchanged in the low 12 bits.
void* virt_to_phys(void* virt);

// Makes the address space whose page-directory base is page_directory current.
void load_address_space(void* page_directory);

// The page number (address >> 12) of the first of num_pages consecutive unmapped pages in
// the current address space.
uint32_t find_free_pages(uint32_t num_pages);

// Maps num_pages pages in the current address space, starting with the page that holds
// virt, onto consecutive physical pages starting with the page that holds phys. Neither
// address needs to be page-aligned: whole pages are mapped, so a byte keeps its offset
// within its page. user: reachable from privilege level 3; writable: stores are allowed.
void map_pages(void* virt, void* phys, uint32_t num_pages, int user, int writable);

#ifdef __cplusplus
}
#endif

#endif
