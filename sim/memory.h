// A process's memory map: the regions mapped in its engine, each backed by host memory, and
// the kernel's bookkeeping of where stacks, heap runs and message slots go.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct uc_struct;

namespace sim {

struct Region {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t perms = 0;          // UC_PROT_*
  uint8_t* host = nullptr;
  bool owned = true;           // host memory to release with the region
  std::string kind;            // "image", "heap", "stack", "message", ...
};

// A slot for one request or reply: pages that hold nothing else, the message ending at the
// last byte of the last page, an unmapped guard page after it. Slots are mapped once and
// reused, so the engine's map stays small however many messages pass.
struct MessageSlot {
  uint32_t base = 0;
  uint32_t pages = 0;
  bool busy = false;
  uint32_t addr = 0;           // where the current message starts
  uint32_t size = 0;
  std::string name;            // the RPC it belongs to, for reports
  int peer = 0;                // who sent it
  bool reply = false;
};

class AddressSpace {
 public:
  explicit AddressSpace(uc_struct* uc) : uc_(uc) {}
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // Maps [start, start + size) (page-aligned) onto fresh zeroed host memory, or onto host
  // memory the caller keeps (owned false). False when it overlaps a mapping.
  bool map(uint32_t start, uint32_t size, uint32_t perms, const std::string& kind, uint8_t* host = nullptr);
  bool free_range(uint32_t start, uint32_t size) const;
  const Region* find(uint32_t addr) const;
  // Host address of [addr, addr + size) when it lies inside one region, else null.
  uint8_t* host(uint32_t addr, uint32_t size) const;
  bool readable(uint32_t addr, uint32_t size) const;
  const std::map<uint32_t, Region>& regions() const { return regions_; }

  // Kernel-chosen places.
  uint32_t alloc_heap(uint32_t pages);              // 0 when the heap window is full
  uint32_t alloc_stack();
  void release_stack(uint32_t base);
  uint32_t alloc_scratch(uint32_t pages);
  uint32_t alloc_phys_window(uint32_t pages);
  MessageSlot* place_message(uint32_t size);        // null when the message window is full
  MessageSlot* slot_at(uint32_t addr);
  const std::vector<MessageSlot>& slots() const { return slots_; }

 private:
  uc_struct* uc_;
  std::map<uint32_t, Region> regions_;
  uint32_t next_heap_ = 0, next_scratch_ = 0, next_phys_ = 0, next_stack_ = 0, next_message_ = 0;
  std::vector<uint32_t> free_stacks_;
  std::vector<MessageSlot> slots_;
};

}  // namespace sim
