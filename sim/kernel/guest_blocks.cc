// The guest blocks every process ran, written for the line-coverage report when the machine
// ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "kernel.h"

namespace sim {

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
