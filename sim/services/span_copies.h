// Copies of a decoded stream's spans, each compressed anew as a zstd frame of its own, for the
// units a decoder can start only at their beginning: a tar archive written as one zstd frame, or
// as one xz or bzip2 stream, has a single seek point, and a read near its end would decode all of
// it. With the copies, a read anywhere inside such a unit decodes one span of its copy instead.
// They are made beside the first pass, on threads of their own, into a file of the user's cache
// (about as large as the archive's own compressed file), and every copy is checked against the
// checksum taken when it was written before its bytes are served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "seek_points.h"

namespace sim {

class SpanCopier {
 public:
  // Appends the copies to the file open at fd, which stays the caller's.
  explicit SpanCopier(int fd);
  ~SpanCopier();
  SpanCopier(const SpanCopier&) = delete;
  SpanCopier& operator=(const SpanCopier&) = delete;

  // The stream's next decoded bytes, which begin at out; it may wait for the workers to catch up.
  void give(int64_t out, const uint8_t* bytes, size_t size);
  // A unit begins at out, where the bytes given so far end.
  void unit_starts(int64_t out);
  // Every copy written, in order, of those that end within the stream's good bytes; none when
  // the file could not be written.
  std::vector<SpanCopy> finish(int64_t good);

 private:
  struct Job {
    SpanCopy copy;
    std::string bytes;  // decoded, then compressed
    bool done = false;
  };
  void submit();
  void work();
  void write_done(std::unique_lock<std::mutex>& hold);

  int fd_;
  bool failed_ = false;
  int64_t written_ = 0;
  std::string pending_;  // the decoded bytes not copied yet, from pending_at_
  int64_t pending_at_ = 0;
  bool unit_copied_ = false;  // the unit pending_ lies in has a copy already
  std::vector<SpanCopy> copies_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;     // in the stream's order, from the first not written yet
  size_t written_jobs_ = 0;  // the jobs written, and so gone from jobs_
  size_t taken_ = 0;         // the jobs a worker has taken, written ones included
  bool writing_ = false;     // a worker is writing the jobs done at the front
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

// The decoded bytes of copy c from the file open at fd: false when they are not what was copied
// there (the file is damaged, cut or another's).
bool read_span_copy(int fd, const SpanCopy& c, std::string& bytes);

}  // namespace sim
