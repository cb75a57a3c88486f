/*
 * Keeps a guest's memory as an ordered map of regions that do not overlap, with a log of the
 * mappings made and counters that hand out addresses window by window. New regions enter through
 * map(), which checks the range, asks the backing, and records the region only once the backing
 * has accepted it. A backing with its own view takes a shorter path with no host allocation and no
 * log entry. save() copies owned bytes and counters; restore() undoes later mappings but sets
 * message regions aside in kept_, where map() looks before allocating.
 */
#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "kernel_abi.h"

namespace sim {
namespace {

uint32_t pages_for(uint32_t size) { return size == 0 ? 1 : (size + kPage - 1) / kPage; }

// Rounds up to a power of two, so that slots of one size serve many message sizes.
uint32_t slot_pages(uint32_t size) {
  uint32_t p = 1;
  while (p < pages_for(size)) p <<= 1;
  return p;
}

}  // namespace

// The state restore() goes back to. mappings is only the length of the log, and restore() examines
// the entries from that index on.
struct AddressSpace::Saved {
  size_t mappings = 0;
  std::map<uint32_t, std::vector<uint8_t>> bytes;  // of the regions it owns, by start
  uint32_t next_heap = 0, next_scratch = 0, next_phys = 0, next_stack = 0, next_message = 0;
  std::vector<uint32_t> free_stacks;
  std::vector<MessageSlot> slots;
};

AddressSpace::~AddressSpace() {
  for (auto* regions : {&regions_, &kept_})
    for (auto& [start, r] : *regions)
      if (r.owned) munmap(r.host, r.size);
}

// No region there, and not the gate's page.
bool AddressSpace::free_range(uint32_t start, uint32_t size) const {
  uint64_t end = uint64_t(start) + size;
  if (start < layout::kGatePage + kPage && end > layout::kGatePage) return false;
  // Regions never overlap, so two neighbours decide: the first at or above start, and the one
  // before it. With a region at 0x1000 of 0x2000 bytes, start 0x2000 is refused because that one
  // ends at 0x3000, while 0x3000 passes this test.
  auto it = regions_.lower_bound(start);
  if (it != regions_.end() && it->first < end) return false;
  if (it != regions_.begin()) {
    --it;
    if (uint64_t(it->first) + it->second.size > start) return false;
  }
  return true;
}

bool AddressSpace::map(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind, uint8_t* host) {
  if (size == 0 || start % kPage || size % kPage || uint64_t(start) + size > (1ull << 32)) return false;
  if (!free_range(start, size)) return false;
  if (backing_.view()) return map_view(start, size, perms, kind, host);
  // free_range() cannot see kept regions, yet the backing still maps them, so this has to come
  // before backing_.map() is asked for the same place. A take-back adds no log entry, since the
  // one from the first mapping is still in mappings_.
  if (!host && take_back_kept(start, size, perms, kind)) return true;
  bool owned = host == nullptr;
  if (owned) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    host = static_cast<uint8_t*>(p);
  }
  Region r{start, size, perms, host, owned, kind};
  if (!backing_.map(r)) {
    if (owned) munmap(host, size);
    return false;
  }
  regions_[start] = r;
  mappings_.push_back(Mapping{start, size, perms, kind});
  return true;
}

// Fresh pages of a memfd read as zeros, and nothing here unmaps, so a region's part of the
// view has never held anything before.
bool AddressSpace::map_view(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind, uint8_t* host) {
  if (host) return false;
  Region r{start, size, perms, backing_.view() + start, false, kind};
  if (!backing_.map(r)) return false;
  regions_[start] = r;
  return true;
}

bool AddressSpace::take_back_kept(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind) {
  uint64_t end = uint64_t(start) + size;
  for (auto it = kept_.begin(); it != kept_.end();) {
    Region& r = it->second;
    if (r.start == start && r.size == size && r.perms == perms && r.kind == kind) {
      std::memset(r.host, 0, r.size);
      regions_[start] = r;
      kept_.erase(it);
      return true;
    }
    if (r.start >= end || uint64_t(r.start) + r.size <= start) {
      ++it;
      continue;
    }
    // A kept region that overlaps but differs, such as one page where two are now wanted, goes
    // entirely. The backing lets go before munmap, so it is not left mapping host memory that is
    // already released.
    backing_.unmap(r.start, r.size);
    std::erase_if(mappings_, [&](const Mapping& m) { return m.address == r.start && m.kind == r.kind; });
    munmap(r.host, r.size);
    it = kept_.erase(it);
  }
  return false;
}

bool AddressSpace::map_image(const std::vector<Segment>& segments) {
  std::map<uint32_t, uint32_t> page_perms;
  for (const Segment& s : segments) {
    uint32_t perms = kRead | (s.writable ? kWrite : 0) | (s.executable ? kExec : 0);
    uint64_t end = uint64_t(s.vaddr) + s.memsz;
    // Segments sharing a page add up their rights: code ending at 0x08049123 and writable data
    // from 0x08049200 make page 0x08049000 readable, writable and executable. The 64-bit counter
    // lets the loop end for a segment reaching the top of the address space.
    for (uint64_t page = s.vaddr & ~(kPage - 1); page < end; page += kPage) page_perms[uint32_t(page)] |= perms;
  }
  // Runs of pages with the same rights, code first.
  for (bool code : {true, false})
    for (auto it = page_perms.begin(); it != page_perms.end();) {
      auto run = it;
      uint32_t pages = 0;
      while (it != page_perms.end() && it->second == run->second && it->first == run->first + pages * kPage) {
        ++it;
        ++pages;
      }
      if (bool(run->second & kExec) == code && !map(run->first, pages * kPage, run->second, "image")) return false;
    }
  // A segment may lie in more than one region when a page it shares has other rights.
  for (const Segment& s : segments)
    for (uint32_t done = 0; done < s.bytes.size();) {
      // Each round copies up to the end of one region, then looks up the next. The copy goes
      // through host memory, so a region without kWrite is filled too.
      const Region* r = find(s.vaddr + done);
      if (!r) return false;
      uint32_t off = s.vaddr + done - r->start;
      uint32_t n = std::min<uint32_t>(uint32_t(s.bytes.size()) - done, r->size - off);
      std::memcpy(r->host + off, s.bytes.data() + done, n);
      done += n;
    }
  return true;
}

const Region* AddressSpace::find(uint32_t addr) const {
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) return nullptr;
  --it;
  return addr - it->first < it->second.size ? &it->second : nullptr;
}

uint8_t* AddressSpace::host(uint32_t addr, uint32_t size) const {
  const Region* r = find(addr);
  if (!r) return nullptr;
  uint32_t off = addr - r->start;
  // Neighbouring regions may have unrelated host memory, so a range crossing from one into the
  // next gives null even when both are mapped.
  if (size > r->size - off) return nullptr;
  return r->host + off;
}

bool AddressSpace::readable(uint32_t addr, uint32_t size) const {
  while (size > 0) {
    const Region* r = find(addr);
    if (!r) return false;
    uint32_t in = std::min<uint64_t>(size, uint64_t(r->start) + r->size - addr);
    addr += in;
    size -= in;
  }
  return true;
}

uint32_t AddressSpace::alloc_heap(uint32_t pages) {
  if (!next_heap_) next_heap_ = layout::kHeapBase;
  uint64_t end = uint64_t(next_heap_) + uint64_t(pages) * kPage;
  if (pages == 0 || end > layout::kHeapEnd) return 0;
  uint32_t at = next_heap_;
  if (!map(at, pages * kPage, kRead | kWrite, "heap")) return 0;
  // Moves only after map() succeeded: 3 pages at 0x10000000 end at 0x10003000, and the next run
  // starts at 0x10004000.
  next_heap_ = uint32_t(end) + kPage;  // the guard page
  return at;
}

uint32_t AddressSpace::alloc_stack() {
  if (!free_stacks_.empty()) {
    uint32_t base = free_stacks_.back();
    free_stacks_.pop_back();
    return base;  // reused within the process that had it, so not cleared
  }
  if (!next_stack_) next_stack_ = layout::kStackBase;
  uint32_t base = next_stack_ + kPage;  // the guard page below it
  if (base + layout::kStackPages * kPage > layout::kScratchBase) return 0;
  if (!map(base, layout::kStackPages * kPage, kRead | kWrite, "stack")) return 0;
  next_stack_ = base + layout::kStackPages * kPage;
  return base;
}

void AddressSpace::release_stack(uint32_t base) { free_stacks_.push_back(base); }

uint32_t AddressSpace::alloc_scratch(uint32_t pages) {
  if (!next_scratch_) next_scratch_ = layout::kScratchBase;
  uint32_t at = next_scratch_;
  if (pages == 0 || uint64_t(at) + uint64_t(pages) * kPage > layout::kMessageBase) return 0;
  if (!map(at, pages * kPage, kRead | kWrite, "scratch")) return 0;
  next_scratch_ = at + (pages + 1) * kPage;
  return at;
}

uint32_t AddressSpace::alloc_phys_window(uint32_t pages) {
  if (!next_phys_) next_phys_ = layout::kPhysWindow;
  uint32_t at = next_phys_;
  if (pages == 0 || uint64_t(at) + uint64_t(pages) * kPage > layout::kStackBase) return 0;
  next_phys_ = at + (pages + 1) * kPage;
  return at;
}

// The pointer returned, like the one from slot_at(), points into slots_, so a later call that adds
// a slot can invalidate it.
MessageSlot* AddressSpace::place_message(uint32_t size) {
  uint32_t pages = slot_pages(size);
  MessageSlot* slot = nullptr;
  for (MessageSlot& s : slots_)
    if (!s.busy && s.pages == pages) {
      slot = &s;
      break;
    }
  if (!slot) {
    if (!next_message_) next_message_ = layout::kMessageBase;
    uint64_t end = uint64_t(next_message_) + uint64_t(pages) * kPage;
    if (end + kPage > layout::kMessageEnd) return nullptr;
    if (!map(next_message_, pages * kPage, kRead | kWrite, "message")) return nullptr;
    slots_.push_back(MessageSlot{next_message_, pages, false, 0, 0, {}, 0, false, host(next_message_, pages * kPage)});
    slot = &slots_.back();
    next_message_ = uint32_t(end) + kPage;
  }
  uint32_t end = slot->base + slot->pages * kPage;
  slot->busy = true;
  slot->size = size;
  // The message ends where the guard page begins: 100 bytes in the first slot end at 0xC0001000
  // and start at 0xC0000F9C.
  slot->addr = end - size;
  // Whatever an earlier message left in the message's first page goes.
  uint32_t first_page = slot->addr & ~(kPage - 1);
  // With size 0, addr equals end, and the first page would be the guard page, which slot->host
  // does not cover.
  if (first_page < end) std::memset(slot->host + (first_page - slot->base), 0, slot->addr - first_page);
  return slot;
}

MessageSlot* AddressSpace::slot_at(uint32_t addr) {
  for (MessageSlot& s : slots_)
    if (s.busy && s.addr == addr) return &s;
  return nullptr;
}

void AddressSpace::save() {
  saved_ = std::make_shared<Saved>();
  Saved& s = *saved_;
  s.mappings = mappings_.size();
  for (auto& [start, r] : regions_)
    if (r.owned) s.bytes[start].assign(r.host, r.host + r.size);
  s.next_heap = next_heap_;
  s.next_scratch = next_scratch_;
  s.next_phys = next_phys_;
  s.next_stack = next_stack_;
  s.next_message = next_message_;
  s.free_stacks = free_stacks_;
  s.slots = slots_;
}

// Needs an earlier save(), whose copy stays in place, so one save can be restored repeatedly.
void AddressSpace::restore() {
  Saved& s = *saved_;
  // Walks from the newest entry back: with 5 logged and 3 saved, it visits 4 and then 3. Erasing
  // at i leaves the lower indexes as they are, and it comes last because m refers into mappings_.
  for (size_t i = mappings_.size(); i-- > s.mappings;) {
    const Mapping& m = mappings_[i];
    if (m.kind == "message") continue;
    backing_.unmap(uint32_t(m.address), m.size);
    auto r = regions_.find(uint32_t(m.address));
    if (r->second.owned) munmap(r->second.host, r->second.size);
    regions_.erase(r);
    mappings_.erase(mappings_.begin() + ptrdiff_t(i));
  }
  // Every message slot the copy has no bytes of was placed since: the engine keeps it.
  for (auto r = regions_.begin(); r != regions_.end();)
    if (r->second.kind == "message" && r->second.owned && !s.bytes.count(r->first)) {
      kept_.insert(*r);
      r = regions_.erase(r);
    } else {
      ++r;
    }
  for (auto& [start, bytes] : s.bytes) {
    Region& r = regions_.at(start);
    for (uint32_t off = 0; off < r.size; off += kPage) {
      // Comparing first leaves unchanged pages unwritten and the code translated from them in use.
      if (std::memcmp(r.host + off, bytes.data() + off, kPage) == 0) continue;
      std::memcpy(r.host + off, bytes.data() + off, kPage);
      // Code translated from the page as it was written goes with it.
      if (r.perms & kExec) backing_.forget_code(start + off, kPage);
    }
  }
  // With the counters and slots rewound, the next allocations get the same addresses again, which
  // is what lets a kept message region match in take_back_kept().
  next_heap_ = s.next_heap;
  next_scratch_ = s.next_scratch;
  next_phys_ = s.next_phys;
  next_stack_ = s.next_stack;
  next_message_ = s.next_message;
  free_stacks_ = s.free_stacks;
  slots_ = s.slots;
}

}  // namespace sim
