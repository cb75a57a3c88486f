// Guest instructions per malloc+free pair, for a few sizes and for heaps laid out in three ways:
//   packed: every run but the last full of 1000-byte blocks; the last holds one block and
//           has the rest of its pages free;
//   holes:  the same, then every other block freed, so every run is about half free in
//           1056-byte gaps that a larger request cannot use;
//   empties: no block live, so every free empties the run that the next malloc takes
//           again; with it the kernel calls per 1000 such pairs after the first, which made
//           the run.
// The pairs run inside the guest (heap_pairs in heap_guest), so the figure is the
// allocator's own work plus a few instructions of loop. Instruction counts are exact and
// repeatable; the wall time per pair is a side note.
#include <cstdint>
#include <string>
#include <vector>

#include "figures.h"
#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using bench::Clock;
using bench::Figure;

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

}  // namespace

// Per pair, at a small, a middling and a large request; for heaps of 1 and 100 runs packed,
// 100 runs with holes, and a run the pair empties every time (kernel calls per 1,000 pairs too).
std::vector<bench::Figure> bench::heap_figures() {
  std::vector<Figure> out;
  struct Layout {
    const char* name;
    uint32_t runs;
    bool holes;
  };
  for (Layout l : {Layout{"1 run packed", 1, false}, Layout{"100 runs packed", 100, false},
                   Layout{"100 runs with holes", 100, true}})
    for (uint32_t size : {16u, 1000u, 60000u}) {
      Heap h;
      Figure f{"malloc+free, " + std::string(l.name) + ", " + std::to_string(size) + " B"};
      if (lay_out(h, l.runs, l.holes)) {
        auto t0 = Clock::now();
        f.instructions = per_pair(h, size);
        f.seconds.push_back(bench::seconds_since(t0) / (kPairs + 1));
      }
      out.push_back(f);
    }
  for (uint32_t size : {16u, 65456u, 65457u, 1u << 20}) {
    Heap h;
    Figure f{"malloc+free emptying its run, " + std::to_string(size) + " B"};
    if (h.m.call(h.p, "heap_pairs", {1, size}) == 0) {
      auto t0 = Clock::now();
      f.instructions = per_pair(h, size);
      f.seconds.push_back(bench::seconds_since(t0) / (kPairs + 1));
      size_t before = h.m.kernel_calls().size();
      uint32_t failed = h.m.call(h.p, "heap_pairs", {1000, size});
      f.derived = {{"kernel calls/1000", failed ? -1 : double(h.m.kernel_calls().size() - before)}};
    }
    out.push_back(f);
  }
  return out;
}
