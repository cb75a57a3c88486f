/*
 * Writes console bytes and trace lines to the host, leaving out what a replay has already shown.
 */
#include "terminal.h"

#include <algorithm>

namespace sim {

void Terminal::text(FILE* to, const void* bytes, size_t size) {
  // With written at 90 and quiet_until at 100, a 30-byte text loses its first 10 bytes and shows
  // 20.
  uint64_t skipped = written < quiet_until ? std::min<uint64_t>(size, quiet_until - written) : 0;
  written += size;
  bytes = static_cast<const char*>(bytes) + skipped;
  size -= skipped;
  if (size == 0) return;
  if (before_output) before_output();
  fwrite(bytes, 1, size, to);
  fflush(to);
  at_line_start = static_cast<const char*>(bytes)[size - 1] == '\n';
}

void Terminal::line(const std::string& s) {
  written += s.size() + 1;
  if (written <= quiet_until) return;
  if (before_output) before_output();
  if (!at_line_start) fputc('\n', stderr);
  fprintf(stderr, "%s\n", s.c_str());
  at_line_start = true;
}

}  // namespace sim
