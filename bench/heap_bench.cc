// Guest instructions per malloc+free pair, for a range of sizes and for heaps of 1, 10 and
// 100 runs laid out in two ways:
//   packed: every run but the last full of 1000-byte blocks; the last holds one block and
//           has the rest of its pages free;
//   holes:  the same, then every other block freed, so every run is about half free in
//           1056-byte gaps that a larger request cannot use;
//   empties: no block live, so every free empties the run that the next malloc takes
//           again; with it the kernel calls per 1000 such pairs after the first, which made
//           the run.
// The pairs run inside the guest (heap_pairs in heap_guest), so the figure is the
// allocator's own work plus a few instructions of loop. Instruction counts are exact and
// repeatable; no timing is involved.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "guest_support.h"
#include "machine.h"

namespace {

constexpr uint32_t kBlock = 1000;
constexpr uint32_t kBlocksPerRun = 62;  // 62 * (1000 + 56) + 24 fills a 16-page run
constexpr uint32_t kPairs = 200;

struct Heap {
  sim::Machine m;
  sim::Process& p;
  Heap() : m(sim::MachineOptions{.record_kernel_calls = true}), p(m.load(guest_image("heap_guest"))) {}
};

// Lays out `runs` runs; returns false when the heap did not come out as intended.
bool lay_out(Heap& h, uint32_t runs, bool holes) {
  std::vector<uint32_t> blocks;
  for (uint32_t i = 0; i < (runs - 1) * kBlocksPerRun + 1; ++i) {
    uint32_t ptr = h.m.call(h.p, "malloc", {kBlock});
    if (!ptr) return false;
    blocks.push_back(ptr);
  }
  if (holes)
    for (size_t i = 1; i + 1 < blocks.size(); i += 2) h.m.call(h.p, "free", {blocks[i]});
  uint32_t count = 0;
  for (uint32_t run = h.p.read32(h.p.symbol("l_memRoot")); run; run = h.p.read32(run + 4)) ++count;
  return count == runs;
}

// Instructions per pair of heap_pairs(kPairs, size), its call overhead taken out; -1 when a
// malloc gave null.
double per_pair(Heap& h, uint32_t size) {
  uint64_t t0 = h.m.instructions();
  h.m.call(h.p, "heap_pairs", {0, size});
  uint64_t overhead = h.m.instructions() - t0;
  uint64_t t1 = h.m.instructions();
  uint32_t failed = h.m.call(h.p, "heap_pairs", {kPairs, size});
  uint64_t spent = h.m.instructions() - t1;
  if (failed) return -1;
  return double(spent - overhead) / kPairs;
}

void print_figure(double n) {
  if (n < 0)
    std::printf(" %7s", "null");
  else
    std::printf(" %7.1f", n);
}

}  // namespace

int main() {
  const std::vector<uint32_t> sizes = {0, 16, 64, 256, 1000, 1024, 4096, 16384, 60000};
  std::printf("guest instructions per malloc+free pair (%u pairs each)\n\n", kPairs);
  std::printf("%-14s %7s\n", "", "request size in bytes");
  std::printf("%-8s %5s", "layout", "runs");
  for (uint32_t s : sizes) std::printf(" %7u", s);
  std::printf("\n");
  for (bool holes : {false, true}) {
    for (uint32_t runs : {1u, 10u, 100u}) {
      std::printf("%-8s %5u", holes ? "holes" : "packed", runs);
      for (uint32_t size : sizes) {
        Heap h;
        if (!lay_out(h, runs, holes)) {
          std::printf(" %7s", "layout?");
          continue;
        }
        print_figure(per_pair(h, size));
      }
      std::printf("\n");
    }
  }

  std::vector<std::string> calls;
  std::printf("%-8s %5u", "empties", 1u);
  for (uint32_t size : sizes) {
    Heap h;
    if (h.m.call(h.p, "heap_pairs", {1, size})) {
      std::printf(" %7s", "null");
      calls.push_back("null");
      continue;
    }
    print_figure(per_pair(h, size));
    size_t before = h.m.kernel_calls().size();
    uint32_t failed = h.m.call(h.p, "heap_pairs", {1000, size});
    calls.push_back(failed ? "null" : std::to_string(h.m.kernel_calls().size() - before));
  }
  std::printf("\n%-14s", "  calls/1000");
  for (auto& c : calls) std::printf(" %7s", c.c_str());
  std::printf("\n");
  return 0;
}
