// How the debugger's processes talk: the live machine, its checkpoints and the parent that
// waits for the session pass whole messages over pipes and FIFOs in the session's directory,
// numbers and byte strings in a fixed little-endian form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/machine.h"

namespace sim::debug_wire {

enum RequestKind { kReplay = 1, kScan = 2 };
constexpr size_t kMaxCheckpoints = 48;
// Scans of the history that run at once, each from its own checkpoint.
constexpr size_t kScansAtOnce = 6;
constexpr int kReplyTimeoutMs = 600'000;

int64_t now_ms();
// The whole of size bytes, through interruptions; false when the other end is gone.
bool write_all(int fd, const void* data, size_t size);
bool read_all(int fd, void* data, size_t size);
// A message on a FIFO: its size, then its bytes.
bool send_message(int fd, const Bytes& b);
std::optional<Bytes> receive_message(int fd);

// The FIFOs runs answer one process's requests on, one for each run at once (slot), each made on
// first use and all closed with this: held only while requests are out, so that no checkpoint
// forked later holds one of another process's.
class Replies {
 public:
  explicit Replies(const std::string& dir);
  ~Replies();
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;
  std::string path(size_t slot) const { return prefix_ + std::to_string(slot); }
  int fd(size_t slot);                      // -1 when there is none to be had
  std::optional<Bytes> await(size_t slot);  // nothing when the run never answered

 private:
  std::string prefix_;
  int fds_[kScansAtOnce];
};

struct Writer {
  Bytes out;
  void num(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    num(n);
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void str(const std::string& s) { bytes(s.data(), s.size()); }
};

struct Reader {
  const Bytes& in;
  size_t at = 0;
  uint64_t num() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && at < in.size(); ++i) v |= uint64_t(in[at++]) << (8 * i);
    return v;
  }
  Bytes bytes() {
    size_t n = std::min<size_t>(num(), in.size() - at);
    Bytes b(in.begin() + long(at), in.begin() + long(at + n));
    at += n;
    return b;
  }
  std::string str() {
    Bytes b = bytes();
    return std::string(b.begin(), b.end());
  }
};

// An image's file name without ".elf", as --gdb-process names a process.
std::string image_name(const Process& p);
// Ends every process the session's directory names, and the directory.
void end_session(const std::string& dir);
// The live machine's mark in the session's directory.
std::string live_mark(const std::string& dir);
void mark_live(const std::string& dir);

}  // namespace sim::debug_wire
