/*
 * Tallies block runs and same-thread steps per process as the machine reports them, then prints
 * the totals from live Process pointers.
 */
#include "block_counts.h"

namespace sim {

BlockCounts::BlockCounts(Machine& m) : m_(m) { m.observe(this); }

BlockCounts::~BlockCounts() { m_.forget(this); }

void BlockCounts::block_ran(const Process& p, const Thread* t, uint32_t address, uint32_t, uint64_t instructions) {
  Counts& c = counts_[&p];
  ++c.blocks[{address, instructions}];
  if (!t) return;
  // An existing entry is left unchanged, so a thread's blocks A, B, A give edges A-B and B-A, none
  // for the first.
  auto [last, first] = last_.emplace(t, address);
  if (!first) {
    ++c.edges[{last->second, address}];
    last->second = address;
  }
}

void BlockCounts::write(std::ostream& out) const {
  for (const auto& [p, c] : counts_) {
    out << "process " << p->pid() << ' ' << p->image().path() << '\n' << std::hex;
    for (const auto& [block, runs] : c.blocks)
      out << "block " << block.first << std::dec << ' ' << block.second << ' ' << runs << std::hex << '\n';
    for (const auto& [edge, steps] : c.edges)
      out << "edge " << edge.first << ' ' << edge.second << std::dec << ' ' << steps << std::hex << '\n';
    // Otherwise the next process's pid would print in hex.
    out << std::dec;
  }
}

}  // namespace sim
