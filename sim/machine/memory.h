// A process's memory map: the regions its CPU maps, each backed by host memory, and the
// kernel's bookkeeping of where stacks, heap runs and message slots go.
//
// Each region is one mapping of the CPU's, kept in the order it was made, so that a restore
// can unmap the latest first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"

namespace sim {

// A region's rights, the bits both of the host's PROT_* and of the emulator's.
inline constexpr uint32_t kRead = 1, kWrite = 2, kExec = 4, kAllRights = 7;

struct Region {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t perms = 0;  // kRead | kWrite | kExec
  uint8_t* host = nullptr;
  bool owned = true;  // host memory to release with the region
  std::string kind;   // "image", "heap", "stack", "message", ...
};

// A slot for one request or reply: pages that hold nothing else, the message ending at the
// last byte of the last page, an unmapped guard page after it. Slots are mapped once and
// reused, so the engine's map stays small however many messages pass.
struct MessageSlot {
  uint32_t base = 0;
  uint32_t pages = 0;
  bool busy = false;
  uint32_t addr = 0;  // where the current message starts
  uint32_t size = 0;
  std::string name;  // the RPC it belongs to, for reports
  int peer = 0;      // who sent it
  bool reply = false;
  // Where base lies in host memory: a message is written there with no look through the map,
  // which holds a region for every heap run.
  uint8_t* host = nullptr;
};

// One mapping of the CPU's, in the order it was made.
struct Mapping {
  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t perms = 0;
  std::string kind;  // the region's kind
};

// What a CPU does with the regions of an address space. Either it maps host memory the
// address space gives it, or all 4 GiB of guest memory are its own, one view (guest address =
// offset) of which each region is a part.
class MemoryBacking {
 public:
  virtual ~MemoryBacking() = default;
  virtual uint8_t* view() const { return nullptr; }
  virtual bool map(const Region& r) = 0;
  virtual void unmap(uint32_t start, uint32_t size) = 0;
  // The bytes of [start, start + size) changed under the CPU: code it made of them goes.
  virtual void forget_code(uint32_t start, uint32_t size) = 0;
};

class AddressSpace {
 public:
  explicit AddressSpace(MemoryBacking& backing) : backing_(backing) {}
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // Maps [start, start + size) (page-aligned) onto fresh zeroed host memory, or onto host
  // memory the caller keeps (owned false). False when it overlaps a mapping or the gate's
  // page (layout::kGatePage), which no process may have memory at. Over shared
  // memory a region is its part of the view, and host memory of the caller's cannot be mapped.
  bool map(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind, uint8_t* host = nullptr);
  // Maps an image's segments as "image" regions, pages shared by segments with the union of
  // their rights, the executable ones first, and copies their bytes in. False when they
  // cannot all be mapped.
  bool map_image(const ElfImage& image) { return map_image(image.segments()); }
  bool map_image(const std::vector<Segment>& segments);
  bool free_range(uint32_t start, uint32_t size) const;
  const Region* find(uint32_t addr) const;
  // Host address of [addr, addr + size) when it lies inside one region, else null.
  uint8_t* host(uint32_t addr, uint32_t size) const;
  bool readable(uint32_t addr, uint32_t size) const;
  const std::map<uint32_t, Region>& regions() const { return regions_; }
  const std::vector<Mapping>& mappings() const { return mappings_; }
  MemoryBacking& backing() const { return backing_; }

  // Kernel-chosen places.
  uint32_t alloc_heap(uint32_t pages);  // 0 when the heap window is full
  uint32_t alloc_stack();
  void release_stack(uint32_t base);
  uint32_t alloc_scratch(uint32_t pages);
  uint32_t alloc_phys_window(uint32_t pages);
  MessageSlot* place_message(uint32_t size);  // null when the message window is full
  MessageSlot* slot_at(uint32_t addr);
  const std::vector<MessageSlot>& slots() const { return slots_; }

  // The map as it is now and a copy of every byte the address space owns. restore() unmaps
  // what was mapped since, the latest first, which hands the engine's RAM offsets back in the
  // order it gave them, and copies back only the pages that differ from the copy. Message
  // slots made since are the exception: the engine keeps them, out of the memory map, and the
  // next slot placed at the same place with the same size takes one back, zeroed, instead of a
  // new engine mapping (each mapping or unmapping makes the engine clear its whole TLB, which
  // grows to megabytes). Until then the guest could reach it where a fresh machine would fault.
  void save();
  void restore();

 private:
  bool map_view(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind, uint8_t* host);
  // A slot kept over a restore at exactly this place, taken back; else every kept slot in the
  // way unmapped. True when one was taken back.
  bool take_back_kept(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind);

  MemoryBacking& backing_;
  std::map<uint32_t, Region> regions_;
  std::map<uint32_t, Region> kept_;  // message slots the engine kept over a restore
  std::vector<Mapping> mappings_;
  uint32_t next_heap_ = 0, next_scratch_ = 0, next_phys_ = 0, next_stack_ = 0, next_message_ = 0;
  std::vector<uint32_t> free_stacks_;
  std::vector<MessageSlot> slots_;
  struct Saved;
  std::shared_ptr<Saved> saved_;  // shared: its type is complete only where it is used
};

}  // namespace sim
