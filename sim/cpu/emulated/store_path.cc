// The engine's check of every guest store for code it would overwrite, cut short where no code
// can be. Unicorn 2.0.1 keeps no record of which pages are free of translated code, so every
// store to a writable page leaves the inline path for that check, and the check looks up the
// page's mapping, builds a collection of page locks (two allocations and a tree) and frees it
// again, even on a page that never held code: most of what a store costs. The check goes
// through functions the library exports and calls through its own symbol table, so the
// definitions here stand in for them.
//
// A page without execute rights can never hold code: the engine translates nothing from it.
// When the engine fills a TLB entry for such a page of the guest that runs on this thread, the
// entry is marked dirty at once, as the engine itself would after a check that found no code,
// and stores to the page stay on the inline path. (The engine leaves an entry with any other
// mark, a watch or an I/O page, as it was; and a memory hook, a watchpoint's, still sees every
// store to such a page, even one added after its entry was marked.) Unmapping a region drops
// its entries.
//
// Stores to executable pages still leave the inline path. Of those, a store to a page no block
// was ever translated from is done at once; every other store gets the engine's own check. The
// engine names each page as the first block is translated from it (it calls tlb_protect_code
// for it); those pages are remembered for good, whatever engine they were in, so a page once
// named always gets the full check. Pages are the engine's internal RAM offsets, the same in
// both calls. Another version of the library gets its own functions alone.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include "store_path.h"

#include <atomic>
#include <cstdint>

#include "machine/memory.h"

struct page_collection;
struct CPUState;

namespace {

constexpr uint64_t kPageBits = 12;
constexpr uint64_t kTrackedPages = uint64_t(64) << (30 - kPageBits);  // 64 GiB of RAM offsets
constexpr uint64_t kWordBits = 64;

std::atomic<uint64_t> code_pages[kTrackedPages / kWordBits];

// What the stand-ins answer for a store that needs no check: no collection was made.
page_collection* const kNoCheck = reinterpret_cast<page_collection*>(&code_pages);

bool may_hold_code(uint64_t start, uint64_t end) {
  for (uint64_t page = start >> kPageBits; page <= end >> kPageBits; ++page) {
    if (page >= kTrackedPages) return true;
    if (code_pages[page / kWordBits].load(std::memory_order_relaxed) >> (page % kWordBits) & 1) return true;
  }
  return false;
}

template <typename Function>
Function* engine_function(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

using Lock = page_collection*(uc_engine*, uint64_t, uint64_t);
using Invalidate = void(uc_engine*, page_collection*, uint64_t, int, uintptr_t);
using Unlock = void(page_collection*);
using Protect = void(uc_engine*, uint64_t);
using SetPage = void(CPUState*, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot, int mmu_index, uint64_t size);
using SetDirty = void(CPUState*, uint64_t vaddr);

struct Engine {
  Lock* lock = engine_function<Lock>("page_collection_lock_x86_64");
  Invalidate* invalidate = engine_function<Invalidate>("tb_invalidate_phys_page_fast_x86_64");
  Unlock* unlock = engine_function<Unlock>("page_collection_unlock_x86_64");
  Protect* protect = engine_function<Protect>("tlb_protect_code_x86_64");
  SetPage* set_page = engine_function<SetPage>("tlb_set_page_with_attrs_x86_64");
  SetDirty* set_dirty = engine_function<SetDirty>("tlb_set_dirty_x86_64");
  bool known = uc_version(nullptr, nullptr) >> 8 == (UC_API_MAJOR << 16 | UC_API_MINOR << 8 | 1);
};

const Engine& engine() {
  static const Engine e;
  return e;
}

thread_local const sim::AddressSpace* running_space = nullptr;

bool never_code(const sim::AddressSpace& space, uint64_t address, uint64_t size) {
  if (address >> 32 || size != uint64_t(1) << kPageBits) return false;
  const sim::Region* r = space.find(uint32_t(address));
  return r && !(r->perms & UC_PROT_EXEC);
}

}  // namespace

namespace sim {

RunningSpace::RunningSpace(const AddressSpace& space) : before_(running_space) { running_space = &space; }
RunningSpace::~RunningSpace() { running_space = before_; }

}  // namespace sim

extern "C" {

// The engine runs without paging, so the guest's address is the engine's physical one.
void tlb_set_page_with_attrs_x86_64(CPUState* cpu, uint64_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                    int mmu_index, uint64_t size) {
  const Engine& e = engine();
  e.set_page(cpu, vaddr, paddr, attrs, prot, mmu_index, size);
  if (e.known && running_space && never_code(*running_space, paddr, size)) e.set_dirty(cpu, vaddr);
}

page_collection* page_collection_lock_x86_64(uc_engine* uc, uint64_t start, uint64_t end) {
  const Engine& e = engine();
  if (e.known && !may_hold_code(start, end)) return kNoCheck;
  return e.lock(uc, start, end);
}

void tb_invalidate_phys_page_fast_x86_64(uc_engine* uc, page_collection* pages, uint64_t start, int len,
                                         uintptr_t retaddr) {
  if (pages != kNoCheck) engine().invalidate(uc, pages, start, len, retaddr);
}

void page_collection_unlock_x86_64(page_collection* pages) {
  if (pages != kNoCheck) engine().unlock(pages);
}

void tlb_protect_code_x86_64(uc_engine* uc, uint64_t ram_addr) {
  uint64_t page = ram_addr >> kPageBits;
  if (page < kTrackedPages) code_pages[page / kWordBits].fetch_or(uint64_t(1) << (page % kWordBits));
  engine().protect(uc, ram_addr);
}
}
