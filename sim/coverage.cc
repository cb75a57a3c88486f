// Guest coverage: the edges a process takes, counted in an AFL-style map for a fuzzer, and
// the blocks every process runs, written to a file for the line-coverage report. Both stay off
// the block hook's fast path: a process that records edges sends every block out of line, one
// that records blocks notes each when the hook first sees it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel.h"

namespace sim {

void Process::record_edges(uint8_t* map) {
  edge_map_ = map;
  previous_block_ = 0;
  watch_every_block(map || !watched_.empty());
}

// The engine calls a helper for each compare it translates while the hook is there, and the
// code translated before it came has none: that code goes, so that every compare is seen (or,
// once the hook is gone, none calls a helper again).
void Process::record_compares(CompareSink sink) {
  if (!uc_) throw GuestError("recording compares needs the emulated machine");
  if (compare_hook_) uc_hook_del(uc_, compare_hook_);
  compare_hook_ = 0;
  compare_sink_ = sink;
  if (sink &&
      uc_hook_add(uc_, &compare_hook_, UC_HOOK_TCG_OPCODE, reinterpret_cast<void*>(&Machine::Kernel::on_compare), this,
                  1, 0, UC_TCG_OP_SUB, UC_TCG_OP_FLAG_CMP) != UC_ERR_OK)
    throw GuestError("the engine cannot hook compares");
  // Dropped page by page: a flush of the whole cache would have the engine touch all of its
  // code buffer (a gigabyte) afresh.
  for (const auto& [start, region] : mem_->regions())
    if (region.perms & UC_PROT_EXEC) uc_ctl_remove_cache(uc_, start, uint64_t(start) + region.size);
}

// The engine hands the operands as it holds them: a byte or word compare's register operand
// with the register's other bytes, an immediate sign-extended to 64 bits.
void Machine::Kernel::on_compare(uc_engine*, uint64_t address, uint64_t a, uint64_t b, uint32_t bits, void* user) {
  uint64_t mask = bits >= 32 ? 0xFFFFFFFFu : (1ull << bits) - 1;
  static_cast<Process*>(user)->compare_sink_(uint32_t(address), uint32_t(a & mask), uint32_t(b & mask),
                                             bits > 32 ? 32 : bits);
}

// AFL's hash of a block address, as its emulator mode takes it, and its edge: this block's
// hash against the previous one's shifted, so that A->B and B->A count apart.
void Machine::Kernel::count_edge(Process& p, uint32_t address) {
  uint32_t here = ((address >> 4) ^ (address << 8)) & (kEdgeMapSize - 1);
  ++p.edge_map_[here ^ p.previous_block_];
  p.previous_block_ = here >> 1;
}

void Machine::Kernel::record_block(Process& p, uint32_t address, uint32_t size) {
  uint32_t& known = (*p.blocks_)[address];
  if (size > known) known = size;
}

// One write under an exclusive lock: machines of tests that run at once append whole records.
void Machine::Kernel::write_guest_blocks() {
  if (guest_blocks_file.empty() || executed_blocks.empty()) return;
  std::string out;
  char line[64];
  for (const auto& [process, blocks] : executed_blocks) {
    out += "process " + std::to_string(process.first) + " " + process.second + "\n";
    for (const auto& [address, size] : blocks) {
      snprintf(line, sizeof line, "%x %u\n", address, size);
      out += line;
    }
  }
  int fd = ::open(guest_blocks_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "machine: cannot append to %s\n", guest_blocks_file.c_str());
    return;
  }
  flock(fd, LOCK_EX);
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace sim
