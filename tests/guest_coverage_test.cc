// What the machine records of the guest code it runs: the blocks of every process, written to a
// file when the machine ends, the edges of a chosen process in an AFL-style map, and its compares.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

namespace fs = std::filesystem;

// The "ADDRESS SIZE" lines written under the process's line.
std::vector<std::pair<uint32_t, uint32_t>> blocks_of(const fs::path& file, int pid) {
  std::ifstream in(file);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string first;
    s >> first;
    if (first == "process") {
      int p = 0;
      std::string image;
      s >> p >> image;
      ours = p == pid && image == fs::absolute(guest_image("faults")).lexically_normal().string();
    } else if (ours) {
      uint32_t size = 0;
      s >> size;
      out.emplace_back(uint32_t(std::stoul(first, nullptr, 16)), size);
    }
  }
  return out;
}

TEST(GuestBlocks, EveryBlockRunIsWrittenWhenTheMachineEnds) {
  fs::path file = fs::temp_directory_path() / ("arcvol-blocks-" + std::to_string(getpid()));
  fs::remove(file);
  uint32_t answer = 0, spin = 0;
  int pid = 0;
  {
    sim::MachineOptions o;
    o.guest_blocks_file = file.string();
    TestMachine m(o);
    sim::Process& p = m.load(guest_image("faults"));
    pid = p.pid();
    answer = p.symbol("answer");
    spin = p.symbol("spin");
    EXPECT_EQ(m.call(p, "answer"), 42u);
    EXPECT_FALSE(fs::exists(file)) << "written at the end";
  }
  std::vector<std::pair<uint32_t, uint32_t>> blocks = blocks_of(file, pid);
  auto ran = [&](uint32_t at) {
    for (auto [start, size] : blocks)
      if (start <= at && at < start + size) return true;
    return false;
  };
  EXPECT_TRUE(ran(answer));
  EXPECT_FALSE(ran(spin)) << "a function never called";
  fs::remove(file);
}

// The same call takes the same edges; another function other ones.
TEST(GuestEdges, CountEachEdgeOfTheChosenProcess) {
  std::vector<uint8_t> map(sim::kEdgeMapSize), again(sim::kEdgeMapSize), other(sim::kEdgeMapSize);
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  p.record_edges(map.data());
  m.call(p, "answer");
  p.record_edges(again.data());
  m.call(p, "answer");
  p.record_edges(other.data());
  EXPECT_THROW(m.call(p, "divide_by_zero"), sim::GuestError);
  p.record_edges(nullptr);
  size_t edges = 0;
  for (uint8_t c : map) edges += c != 0;
  EXPECT_GT(edges, 0u);
  EXPECT_EQ(map, again);
  EXPECT_NE(map, other);
}

struct Compare {
  uint32_t address, a, b, bits;
  bool operator==(const Compare&) const = default;
};
std::vector<Compare> compares;
void note_compare(uint32_t address, uint32_t a, uint32_t b, uint32_t bits) {
  compares.push_back({address, a, b, bits});
}

struct CompareCase {
  const char* function;
  uint32_t argument, word;
  int offset;  // of the compare in the function; -1: none is seen
  uint32_t a, b, bits;
};

class GuestCompares : public ::testing::TestWithParam<CompareCase> {};

// Each function runs once before the recording, so its code was translated without the hook:
// the recording must see its compare all the same, and nothing once it stops.
TEST_P(GuestCompares, EachCompareWithItsOperandsAtTheirWidth) {
  const CompareCase& c = GetParam();
  TestMachine m;
  sim::Process& p = m.load(guest_image("compares"));
  p.write32(p.symbol("word"), c.word);
  m.call(p, c.function, {c.argument});
  compares.clear();
  p.record_compares(note_compare);
  m.call(p, c.function, {c.argument});
  p.record_compares(nullptr);
  m.call(p, c.function, {c.argument});
  std::vector<Compare> expected;
  if (c.offset >= 0) expected.push_back({p.symbol(c.function) + uint32_t(c.offset), c.a, c.b, c.bits});
  EXPECT_EQ(compares, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestCompares,
                         ::testing::Values(CompareCase{"cmp_word_with_imm32", 0, 0x78742e61, 0, 0x78742e61, 0x7a702f61,
                                                       32},
                                           CompareCase{"cmp_register_with_imm8", 5, 0, 4, 5, 0xfffffffe, 32},
                                           CompareCase{"cmp_low_byte", 0x11223345, 0, 4, 0x45, 0x61, 8},
                                           CompareCase{"cmp_half_word", 0, 0x12342f61, 0, 0x2f61, 0x2f61, 16},
                                           CompareCase{"cmp_registers", 0x11223344, 7, 10, 0x11223344, 7, 32},
                                           CompareCase{"subtract", 9, 0, -1, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.function); });

}  // namespace
