/* Recording stand-ins for the kernel's paging routines. Each call leaves one record with
 * the arguments and the CR3 value current when it ran; the host test reads the records by
 * symbol. load_address_space really writes CR3, as the kernel's does, so that the records
 * show which address space each routine ran in. */
#include "paging_fakes.h"
#include "paging.h"

struct paging_call paging_calls[PAGING_CALLS_MAX];
uint32_t paging_call_count; /* every call, also those past the end of the array */
uint32_t fake_phys_result;  /* what virt_to_phys returns; set by the host */
uint32_t fake_free_page;    /* what find_free_pages returns; set by the host */

static void record(uint32_t routine, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t i = paging_call_count++;
  if (i >= PAGING_CALLS_MAX) return;
  struct paging_call* c = &paging_calls[i];
  c->routine = routine;
  c->cr3 = probe_read_cr3();
  c->args[0] = a0;
  c->args[1] = a1;
  c->args[2] = a2;
  c->args[3] = a3;
  c->args[4] = a4;
}

void* virt_to_phys(void* virt) {
  record(CALL_VIRT_TO_PHYS, (uint32_t)virt, 0, 0, 0, 0);
  return (void*)fake_phys_result;
}

void load_address_space(void* page_directory) {
  record(CALL_LOAD_ADDRESS_SPACE, (uint32_t)page_directory, 0, 0, 0, 0);
  probe_write_cr3((uint32_t)page_directory);
}

uint32_t find_free_pages(uint32_t num_pages) {
  record(CALL_FIND_FREE_PAGES, num_pages, 0, 0, 0, 0);
  return fake_free_page;
}

void map_pages(void* virt, void* phys, uint32_t num_pages, int user, int writable) {
  record(CALL_MAP_PAGES, (uint32_t)virt, (uint32_t)phys, num_pages, (uint32_t)user, (uint32_t)writable);
}

void paging_fakes_reset(void) {
  paging_call_count = 0;
  for (uint32_t i = 0; i < PAGING_CALLS_MAX; i++) paging_calls[i] = (struct paging_call){0};
}
