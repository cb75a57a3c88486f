// The native process's agent touches the pages of each writable region it maps, once it has
// answered, so that they lie in the guest's host process before the guest first writes there:
// without the guest touching them they become resident, whatever was written there first
// stays, and a region too large to hold whole is left to be touched as it is used. The
// emulated machine has no agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using sim::Bytes;

// The resident bytes of the mapping that starts at guest address start in host process pid, as
// its smaps says; none where no mapping starts there.
std::optional<uint64_t> resident(pid_t pid, uint32_t start) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  bool in_it = false;
  for (std::string line; std::getline(smaps, line);) {
    uint64_t from = 0, to = 0;
    if (sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) in_it = from == start;  // a mapping's first line
    uint64_t kib = 0;
    if (in_it && sscanf(line.c_str(), "Rss: %lu kB", &kib) == 1) return kib << 10;
  }
  return std::nullopt;
}

// Waits until the mapping at start holds size resident bytes; what it holds when it gives up.
uint64_t resident_once_touched(pid_t pid, uint32_t start, uint64_t size) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint64_t now = 0;
  while ((now = resident(pid, start).value_or(0)) < size && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return now;
}

struct TouchCase {
  const char* name;
  uint32_t pages;
};

class AgentTouches : public testing::TestWithParam<TouchCase> {};

// Each region is written by the machine at its first and last byte at once, while the agent
// may be touching it, and in its middle by the guest's own code afterwards.
TEST_P(AgentTouches, TheRegionsItMaps) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has an agent";
  const TouchCase& c = GetParam();
  std::vector<pid_t> before = host_children();
  TestMachine m;
  sim::Process& p = m.load(guest_image("loops"));
  pid_t host = child_since(before);
  ASSERT_NE(host, 0) << "no one host process started for the guest";
  uint32_t size = c.pages * sim::kPage;
  uint32_t at = p.map_scratch(c.pages);
  p.write(at, Bytes{0x5A});
  p.write(at + size - 1, Bytes{0xA5});
  EXPECT_EQ(resident_once_touched(host, at, size), size);
  EXPECT_EQ(p.read(at, 1), Bytes{0x5A});
  EXPECT_EQ(p.read(at + size - 1, 1), Bytes{0xA5});
  EXPECT_EQ(p.read(at + 1, 1), Bytes{0}) << "a touched page still reads as zeroed";
  uint32_t from = p.map_scratch(1), middle = at + size / 2;
  p.write(from, Bytes{0x33, 0x44});
  m.call(p, "copy_bytes", {middle, from, 2});
  EXPECT_EQ(p.read(middle - 1, 4), (Bytes{0, 0x33, 0x44, 0})) << "the guest's own write lands";
}

INSTANTIATE_TEST_SUITE_P(Regions, AgentTouches,
                         testing::Values(TouchCase{"one_page", 1}, TouchCase{"one_piece", 16},
                                         TouchCase{"a_piece_and_a_page", 17}, TouchCase{"megabytes", 1200}),
                         [](const auto& info) { return std::string(info.param.name); });

// Regions are touched in the order they were mapped: once a small region after it is resident,
// the agent has passed a region over its limit, which holds only the pages written to it.
TEST(AgentLeaves, ARegionTooLargeToHold) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has an agent";
  std::vector<pid_t> before = host_children();
  TestMachine m;
  sim::Process& p = m.load(guest_image("loops"));
  pid_t host = child_since(before);
  ASSERT_NE(host, 0) << "no one host process started for the guest";
  constexpr uint32_t kLarge = (64u << 20) / sim::kPage + 1;
  uint32_t large = p.map_scratch(kLarge), small = p.map_scratch(4);
  EXPECT_EQ(resident_once_touched(host, small, 4 * sim::kPage), 4 * sim::kPage);
  EXPECT_EQ(resident(host, large), 0u);
  m.call(p, "copy_bytes", {large + sim::kPage, small, 1});
  EXPECT_EQ(resident(host, large), sim::kPage) << "the guest's own write, and no more";
}

}  // namespace
