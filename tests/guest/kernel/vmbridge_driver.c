/* Entry points of the vmbridge test kernel: each one starts from a clean record and a
 * caller address space of the host's choosing, calls one vmbridge function, and keeps the
 * CR3 value found right after it returned. */
#include "paging_fakes.h"
#include "vmbridge.h"

uint32_t cr3_after_call;

void run_copy_data(uint32_t caller_cr3, uint32_t target_cr3, uint32_t data, uint32_t size, uint32_t virt_addr) {
  paging_fakes_reset();
  probe_write_cr3(caller_cr3);
  vmbridge_copy_data((void*)target_cr3, (void*)data, size, (void*)virt_addr);
  cr3_after_call = probe_read_cr3();
}

uint32_t run_put_data(uint32_t caller_cr3, uint32_t target_cr3, uint32_t data, uint32_t size) {
  paging_fakes_reset();
  probe_write_cr3(caller_cr3);
  void* virt = vmbridge_put_data((void*)target_cr3, (void*)data, size);
  cr3_after_call = probe_read_cr3();
  return (uint32_t)virt;
}
