// A message placed in a slot that held a longer one: the message ends at the slot's last byte,
// its first page holds zeros before it whatever the message before left there, and nothing of
// the message's own place, nor of the pages before its first, is touched by the clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "machine/kernel_abi.h"
#include "machine/memory.h"

namespace {

// Host memory for every region, as the emulated machine's engine has it; nothing to map.
struct HostMemory : sim::MemoryBacking {
  bool map(const sim::Region&) override { return true; }
  void unmap(uint32_t, uint32_t) override {}
  void forget_code(uint32_t, uint32_t) override {}
};

struct Reuse {
  const char* name;
  uint32_t before, after;  // the sizes of the two messages
  uint32_t pages;          // of the slot both take
};

class MessageSlots : public testing::TestWithParam<Reuse> {};

TEST_P(MessageSlots, ClearWhatTheMessageBeforeLeftInTheFirstPage) {
  const Reuse& c = GetParam();
  HostMemory backing;
  sim::AddressSpace mem(backing);
  sim::MessageSlot* first = mem.place_message(c.before);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->pages, c.pages);
  uint32_t base = first->base, end = base + c.pages * sim::kPage;
  ASSERT_EQ(first->addr, end - c.before);
  std::memset(mem.host(base, end - base), 0xAB, end - base);  // the message, and what the guest wrote
  first->busy = false;
  sim::MessageSlot* second = mem.place_message(c.after);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->base, base) << "the slot is taken again";
  ASSERT_EQ(second->addr, end - c.after);
  uint32_t first_page = second->addr & ~(sim::kPage - 1);
  const uint8_t* bytes = mem.host(base, end - base);
  auto all = [](const uint8_t* from, const uint8_t* to, uint8_t b) {
    return std::all_of(from, to, [b](uint8_t x) { return x == b; });
  };
  EXPECT_TRUE(all(bytes + (first_page - base), bytes + (second->addr - base), 0)) << "the first page before it";
  EXPECT_TRUE(all(bytes + (second->addr - base), bytes + (end - base), 0xAB)) << "its own place, left to its writer";
  EXPECT_TRUE(all(bytes, bytes + (first_page - base), 0xAB)) << "the pages before its first";
  EXPECT_EQ(mem.host(end, 1), nullptr) << "the guard page after the slot";
}

INSTANTIATE_TEST_SUITE_P(Sizes, MessageSlots,
                         testing::Values(Reuse{"one_page", 3000, 100, 1}, Reuse{"one_page_whole", 4096, 1, 1},
                                         Reuse{"two_pages", 8000, 4200, 2},
                                         Reuse{"four_pages_from_the_second", 16000, 9000, 4},
                                         Reuse{"four_pages_at_the_second_end", 16384, 8193, 4},
                                         Reuse{"four_pages_the_same", 12000, 12000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
