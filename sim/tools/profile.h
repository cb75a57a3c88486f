// Guest instructions per function and per process, exact: every block the machine counts is
// charged, whole, to the function it lies in and to the call stack that reached it, so the
// profile adds up to the machine's own count.
//
// Calls are seen at the blocks that start a function, returns at the stack pointer: a frame is
// left once the stack pointer lies above where it was at the function's entry.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/machine.h"

namespace sim {

class Profile : public RunObserver {
 public:
  // Attaches itself to m, which must not have made a process yet.
  explicit Profile(Machine& m);
  ~Profile() override;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  struct Row {
    std::string function;
    int pid;
    std::string process;
    uint64_t instructions;  // in the function itself, not in what it called
    uint64_t inclusive;     // in the function and in all it called
    uint64_t calls;
  };
  std::vector<Row> functions() const;  // most instructions first
  uint64_t total() const { return total_; }
  // One line a call stack: "process;caller;callee instructions", for flame-graph tools.
  void write_folded(std::ostream& out) const;
  // The call stacks as a flame graph: one self-contained SVG, callers below their callees, each
  // frame as wide as its instructions, named with them on hover.
  void write_flame_graph(std::ostream& out) const;
  // "instructions process file:line" for each source line that ran, most first: each block's
  // instructions charged one by one to the lines they belong to, by the image's line table.
  void write_lines(std::ostream& out) const;

  // Every block the CPU runs: `instructions` at address, run by thread t (null before the
  // process has one) with the stack pointer at esp.
  bool wants_blocks() const override { return true; }
  void block_ran(const Process& p, const Thread* t, uint32_t address, uint32_t esp, uint64_t instructions) override;
  void thread_ended(const Thread& t) override;

 private:
  static constexpr size_t kRoot = SIZE_MAX;
  struct Function {
    const Process* process;
    std::string name;
    uint64_t instructions = 0, calls = 0;
  };
  struct Node {
    size_t parent, function;
    uint64_t instructions = 0;
  };
  struct Frame {
    size_t node, function;
    uint32_t esp;
  };
  struct Place {
    size_t function;
    bool entry;  // the block starts the function
  };
  struct Symbols {
    bool loaded = false;
    std::vector<Symbol> functions;  // by address
    std::map<std::string, size_t> ids;
    std::unordered_map<uint32_t, Place> blocks;
  };

  Place place(const Process& p, uint32_t address);
  size_t function(const Process& p, Symbols& s, const std::string& name);
  size_t node(size_t parent, size_t function);

  // How often a block ran, by how many of its instructions ran (all but where a slice ended in it).
  using Runs = std::map<uint64_t, uint64_t>;

  Machine& m_;
  uint64_t total_ = 0;
  std::map<std::pair<const Process*, uint32_t>, Runs> blocks_;
  std::vector<Function> functions_;
  std::vector<Node> nodes_;
  std::map<std::pair<size_t, size_t>, size_t> children_;  // (parent node, function) -> node
  std::unordered_map<const Process*, Symbols> symbols_;
  std::unordered_map<const Thread*, std::vector<Frame>> stacks_;
  const Thread* last_thread_ = nullptr;  // the stack of the thread that ran the last block
  std::vector<Frame>* last_stack_ = nullptr;
  const Process* last_process_ = nullptr;  // and where that block lies
  uint32_t last_block_ = 0;
  Place last_place_{};
};

}  // namespace sim
