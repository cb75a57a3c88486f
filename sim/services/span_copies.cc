#include "span_copies.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace sim {

namespace {

// zstd's fastest level but one compresses a tar archive's spans at some 750 MB/s a thread here,
// its fastest (negative) levels faster but a third larger; a copy decodes at 2 GB/s either way.
constexpr int kLevel = 1;

// Enough to keep pace with a first pass decoding at 2 GB/s, and no more than half the machine.
size_t worker_count() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

// zlib's crc32_z, never crc32: libunicorn, linked into the same program, exports a crc32 of its
// own that takes the place of zlib's.
uint32_t crc_of(const std::string& bytes) {
  return uint32_t(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

SpanCopier::SpanCopier(int fd) : fd_(fd) {
  for (size_t i = worker_count(); i > 0; --i) workers_.emplace_back([this] { work(); });
}

SpanCopier::~SpanCopier() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& w : workers_) w.join();
}

void SpanCopier::give(int64_t out, const uint8_t* bytes, size_t size) {
  if (pending_.empty()) pending_at_ = out;
  while (size > 0) {
    size_t n = std::min(size, size_t(kCopiedSpan) - pending_.size());
    pending_.append(reinterpret_cast<const char*>(bytes), n);
    bytes += n, size -= n;
    if (int64_t(pending_.size()) == kCopiedSpan) submit();
  }
}

void SpanCopier::unit_starts(int64_t out) {
  if (unit_copied_ && !pending_.empty()) submit();
  pending_.clear();
  pending_at_ = out;
  unit_copied_ = false;
}

std::vector<SpanCopy> SpanCopier::finish(int64_t good) {
  unit_starts(pending_at_ + int64_t(pending_.size()));
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_.empty() && !writing_; });
  if (failed_) return {};
  std::vector<SpanCopy> whole;
  for (const SpanCopy& c : copies_)
    if (c.out + c.size <= good) whole.push_back(c);
  return whole;
}

// The bytes pending, handed to the workers once fewer than two a worker are in hand: what the
// copies take in memory stays bounded however fast the stream decodes.
void SpanCopier::submit() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_.size() < 2 * workers_.size(); });
  Job& job = jobs_.emplace_back();
  job.copy.out = pending_at_;
  job.copy.size = int64_t(pending_.size());
  job.bytes = std::move(pending_);
  pending_at_ += job.copy.size;
  hold.unlock();
  changed_.notify_all();
  pending_.clear();
  pending_.reserve(size_t(kCopiedSpan));
  unit_copied_ = true;
}

void SpanCopier::work() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  std::unique_lock<std::mutex> hold(lock_);
  while (!ending_) {
    if (taken_ - written_jobs_ == jobs_.size()) {
      changed_.wait(hold);
      continue;
    }
    // A job not done is never written, and so stays where it is in jobs_ until this one is done.
    Job& job = jobs_[taken_++ - written_jobs_];
    hold.unlock();
    std::string frame(ZSTD_compressBound(job.bytes.size()), '\0');
    size_t length = ZSTD_compress2(cctx, frame.data(), frame.size(), job.bytes.data(), job.bytes.size());
    frame.resize(ZSTD_isError(length) ? 0 : length);
    job.copy.length = int64_t(frame.size());
    job.copy.crc = crc_of(frame);
    job.bytes = std::move(frame);
    hold.lock();
    job.done = true;
    if (!writing_) {
      writing_ = true;
      write_done(hold);
      writing_ = false;
    }
    changed_.notify_all();
  }
  ZSTD_freeCCtx(cctx);
}

// The jobs done at the front of jobs_ written in turn, the lock let go while each is, by the one
// worker that holds writing_: jobs_'s front is its own while it does.
void SpanCopier::write_done(std::unique_lock<std::mutex>& hold) {
  while (!jobs_.empty() && jobs_.front().done) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++written_jobs_;
    hold.unlock();
    job.copy.at = written_;
    bool wrote = !job.bytes.empty() && ::write(fd_, job.bytes.data(), job.bytes.size()) == ssize_t(job.bytes.size());
    hold.lock();
    failed_ = failed_ || !wrote;
    written_ += job.copy.length;
    copies_.push_back(job.copy);
  }
}

bool read_span_copy(int fd, const SpanCopy& c, std::string& bytes) {
  std::string frame(size_t(c.length), '\0');
  if (::pread(fd, frame.data(), frame.size(), c.at) != ssize_t(frame.size()) || crc_of(frame) != c.crc) return false;
  bytes.resize(size_t(c.size));
  size_t got = ZSTD_decompress(bytes.data(), bytes.size(), frame.data(), frame.size());
  return !ZSTD_isError(got) && got == size_t(c.size);
}

}  // namespace sim
