// The bytes of an archive at any position, as the disks serve them and the host reads them: a
// plain file where it lies, or a file compressed with gzip, xz, zstd or bzip2 (known by its first
// bytes) as the stream it decodes to. A compressed file is decoded once from its start when it is
// opened, keeping seek points (seek_points.h), so that a read at any position later decodes from
// the nearest point before it; the points are saved in the user's cache for the next open, with
// the bytes of the small reads that brought a mount up (its walks' headers), which the next open
// serves as they are, so that its mount decodes nothing.
//
// A compressed stream that is damaged or cut short reads as an archive cut where its good bytes
// end: bytes past them are never served, as zeros or otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  // The bytes there are: of a plain file its size now, of a compressed one those its stream
  // decodes to, up to any damage.
  virtual int64_t size() const = 0;
  // Up to count bytes at pos into buf: how many, short only at the end, -1 when the host cannot
  // read them (an I/O error, or a compressed file changed since it was opened). Safe to call from
  // several threads at once.
  virtual int64_t read(uint8_t* buf, int64_t count, int64_t pos) = 0;
  // "gzip", "xz", "zstd", "bzip2", or "" for a plain file.
  virtual std::string compression() const { return ""; }
  // Why the compressed stream ends before its file does ("" when it is whole): where, and what.
  virtual std::string damage() const { return ""; }
  // Keeps in the user's cache, beside the seek points, the bytes of the small reads made since
  // the open, for the next open to serve without decoding; reads after this one are not kept.
  // Nothing for a plain file, or one opened with the cache off.
  virtual void keep_reads() {}
  // The reads since the open: how many, how many of them the bytes kept in the cache served
  // whole, and the bytes decoded for the rest (the first pass aside): of the archive, and of the
  // copies of its spans in the cache.
  struct Served {
    int64_t reads = 0, from_kept = 0, decoded = 0, from_copies = 0;
  };
  virtual Served served() const { return {}; }
};

// The bytes of another, for a reader going through them in order (a walk of the headers of
// small members, which lie a block or a few apart): a read that begins a little past the last
// one's end takes the next kWindow bytes from the host in one read, and the reads after it come
// from them. Any other read goes to the bytes underneath as it is. The window holds the bytes
// as they were when it was read, until drop(). A decoded stream is read as it is: it goes on
// from where its last read stopped by itself, and it keeps a mount's small reads for the next
// mount, which a window would hide from it.
class ReadAhead : public ArchiveBytes {
 public:
  static constexpr int64_t kWindow = 64 << 10;
  // A read this far past the last one's end is taken to go on in order: reading the gap with
  // the window costs less than another host read.
  static constexpr int64_t kNear = 16 << 10;
  explicit ReadAhead(std::shared_ptr<ArchiveBytes> bytes)
      : bytes_(std::move(bytes)), decoded_(!bytes_->compression().empty()) {}
  int64_t size() const override { return bytes_->size(); }
  int64_t read(uint8_t* buf, int64_t count, int64_t pos) override;
  std::string compression() const override { return bytes_->compression(); }
  std::string damage() const override { return bytes_->damage(); }
  // Forgets the window: the reads after it see the bytes as they are then.
  void drop();

 private:
  std::shared_ptr<ArchiveBytes> bytes_;
  const bool decoded_;
  std::mutex lock_;
  std::vector<uint8_t> window_;
  int64_t window_at_ = 0;  // the position of window_[0]
  int64_t next_ = 0;       // where the last read ended
};

struct ArchiveOptions {
  bool cache = true;  // the seek points kept in the user's cache, and taken from it
  // Called now and then during a first decoding pass: the compressed bytes read, of total.
  std::function<void(int64_t done, int64_t total)> progress;
};

// The compression a file's first bytes name, or "" for none of those above.
std::string compression_of(const uint8_t* first, size_t size);

// The bytes of the file at path. Every caller asking for the same compressed file while it is
// unchanged shares one decoder, its seek points and its recent spans, so that it is decoded in a
// first pass only once a process; options count only for the first. Throws std::runtime_error
// when the file cannot be opened or read.
std::shared_ptr<ArchiveBytes> open_archive(const std::string& path, const ArchiveOptions& options = {});

// Where the seek points of compressed archives are kept: $XDG_CACHE_HOME/arcvol, else
// ~/.cache/arcvol.
std::string seek_point_cache_dir();

}  // namespace sim
