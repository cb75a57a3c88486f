#include "vmbridge.h"

#include "paging.h"

namespace {

inline void* current_page_directory() {
  void* cr3;
  // The clobber keeps the read ahead of the paging calls that follow it.
  asm volatile("movl %%cr3, %0" : "=r"(cr3) : : "memory");
  return cr3;
}

// size / 4096 + 1, plus one page when the tail of a buffer that starts late in its page
// runs past what that count covers. Computed without adding offset and size, which could
// wrap for a buffer near the top of the 4 GiB space.
inline uint32_t pages_for(const void* data, uint32_t size) {
  uint32_t offset = reinterpret_cast<uintptr_t>(data) & (PAGE_SIZE - 1);
  uint32_t tail = size & (PAGE_SIZE - 1);
  uint32_t pages = (size >> PAGE_SHIFT) + 1;
  if (offset + tail > PAGE_SIZE) pages += 1;
  return pages;
}

}  // namespace

extern "C" {

void vmbridge_copy_data(void* cr3, void* data, uint32_t size, void* virt_addr) {
  void* caller = current_page_directory();
  // The buffer's physical address only means something in the caller's space.
  void* phys = virt_to_phys(data);
  uint32_t pages = pages_for(data, size);
  load_address_space(cr3);
  map_pages(virt_addr, phys, pages, 1, 1);
  load_address_space(caller);
}

void* vmbridge_put_data(void* cr3, void* data, uint32_t size) {
  void* caller = current_page_directory();
  void* phys = virt_to_phys(data);
  uint32_t pages = pages_for(data, size);
  load_address_space(cr3);
  // The free run has to be free in the target space, so it is looked for after the switch.
  void* virt = reinterpret_cast<void*>(static_cast<uintptr_t>(find_free_pages(pages)) << PAGE_SHIFT);
  map_pages(virt, phys, pages, 1, 1);
  load_address_space(caller);
  return virt;
}
}
