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
  watching_ = map || !watched_.empty();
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
