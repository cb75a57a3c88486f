// Every guest block a run executes, counted, and every step from one block to the next of the
// same thread: what ./arcvol.sh coverage maps to source lines and branches
// (guest_coverage.py). Exact, as the profile is: each block the machine runs is seen.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <tuple>
#include <unordered_map>

#include "kernel/machine.h"

namespace sim {

class BlockCounts : public RunObserver {
 public:
  // Attaches itself to m, which must not have made a process yet.
  explicit BlockCounts(Machine& m);
  ~BlockCounts() override;
  BlockCounts(const BlockCounts&) = delete;
  BlockCounts& operator=(const BlockCounts&) = delete;

  // For each process: "process PID IMAGE", then "block ADDRESS INSTRUCTIONS RUNS" for each block
  // by how many of its instructions ran, and "edge FROM TO COUNT" for each step between blocks.
  void write(std::ostream& out) const;

  bool wants_blocks() const override { return true; }
  void block_ran(const Process& p, const Thread* t, uint32_t address, uint32_t esp, uint64_t instructions) override;
  void thread_ended(const Thread& t) override { last_.erase(&t); }

 private:
  struct Counts {
    std::map<std::pair<uint32_t, uint64_t>, uint64_t> blocks;  // (address, instructions) -> runs
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> edges;   // (from, to) -> steps
  };
  Machine& m_;
  std::map<const Process*, Counts> counts_;
  std::unordered_map<const Thread*, uint32_t> last_;  // each thread's last block
};

}  // namespace sim
