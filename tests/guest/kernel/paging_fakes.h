/* The records the paging fakes leave, laid out as the host test reads them: seven 32-bit
 * words per call. */
#ifndef TESTS_GUEST_KERNEL_PAGING_FAKES_H
#define TESTS_GUEST_KERNEL_PAGING_FAKES_H

#include <stdint.h>

enum {
  CALL_VIRT_TO_PHYS = 1,
  CALL_LOAD_ADDRESS_SPACE = 2,
  CALL_FIND_FREE_PAGES = 3,
  CALL_MAP_PAGES = 4,
};

#define PAGING_CALLS_MAX 16

struct paging_call {
  uint32_t routine;
  uint32_t cr3;
  uint32_t args[5];
};

void paging_fakes_reset(void);

uint32_t probe_read_cr3(void);
void probe_write_cr3(uint32_t value);

#endif
