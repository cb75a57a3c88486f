// The host's terminal as the machine's output reaches it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sim {

// Console text, serial text and trace lines share one terminal: a trace line starts a line of
// its own even when the text before it did not end its line.
struct Terminal {
  bool at_line_start = true;
  std::function<void()> before_output;  // takes back a line drawn in place (a progress line) first
  // Bytes counted before quiet_until were shown once already, by the run this one replays.
  uint64_t written = 0;
  uint64_t quiet_until = 0;
  void text(FILE* to, const void* bytes, size_t size);
  void line(const std::string& s);
};

}  // namespace sim
