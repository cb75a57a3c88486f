// The seek points of a compressed archive: places in its compressed file where a decoder can
// start afresh and the position of the decoded stream it then yields first, so that a read
// anywhere decodes from the nearest point before it instead of from the start. A point is the
// start of a gzip member, zstd frame, xz or bzip2 stream, where a decoder needs nothing but the
// bytes from there on; or, inside a gzip member, the end of a deflate block, where it needs the
// block's last bits and the 32 KiB of output before it, which deflate may refer back into.
//
// Beside the points the file keeps the decoded bytes of small reads (the headers a mount's walks
// read), which the next open serves without decoding anything.
//
// The points are kept in a file of the user's cache under a name made of the archive's path,
// holding what they were taken of (the file's size, time and a hash of its first and last 64 KiB,
// and a hash of all its bytes) and a checksum of their own: a file that does not match the
// archive as it is now, or that is damaged, is never trusted, and the points are taken again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct SeekPoint {
  int64_t in = 0;   // the compressed byte the decoder reads first
  int64_t out = 0;  // the decoded byte it yields first
  // Inside a gzip member: how many low bits of the byte before `in` are still to decode, and the
  // output before `out` (32 KiB, or all there was since the member began). A point at the start
  // of a unit has neither.
  bool inside = false;
  uint8_t bits = 0;
  std::string window;
};

// A span of the decoded stream [out, out + size) copied into the cache's file of copies
// (span_copies.h) as the zstd frame of length bytes at at there, whose CRC-32 is crc.
struct SpanCopy {
  int64_t out = 0, size = 0, at = 0, length = 0;
  uint32_t crc = 0;
  bool operator==(const SpanCopy&) const = default;
};

// A unit is copied in spans of this many decoded bytes (its last in what is left), once it runs to
// more than one: a shorter unit decodes from its start in as little.
constexpr int64_t kCopiedSpan = 1 << 20;

struct SeekIndex {
  std::string compression;        // as compression_of names it
  int64_t size = 0;               // the decoded bytes, up to any damage
  std::string damage;             // why the stream ends before its file does; "" when whole
  std::vector<SeekPoint> points;  // by position, the first at the start: never empty
  // The file's bytes these were taken of, all of them hashed (content_hash): what the cheap key
  // below cannot tell apart (a file rewritten in its middle, its size and time put back) still
  // shows here.
  uint64_t content_hash = 0;
  // Decoded bytes by their position in the stream, none overlapping, kKeptMost at most in all
  // (kept_cost of each).
  std::map<int64_t, std::string> kept;
  // By position, none overlapping; each unit that has any copied from its start to its end, so
  // that every copy ends where another begins or at a seek point.
  std::vector<SpanCopy> copies;

  // The last point at or before pos.
  const SeekPoint& before(int64_t pos) const;
};

// The most an index keeps of decoded bytes, each run of them counted with its place and length:
// the headers of some 63,000 members, deflated in the cache's file to some
// 17 bytes a member for the bench's archive; an archive of more is served beyond them from its
// points alone.
constexpr int64_t kKeptMost = 32 << 20;
constexpr int64_t kept_cost(int64_t bytes) { return bytes + 16; }

// What the points were taken of.
struct ArchiveKey {
  int64_t size = 0, mtime_ns = 0;
  uint32_t first_hash = 0, last_hash = 0;  // of the first and the last 64 KiB
  bool operator==(const ArchiveKey&) const = default;
};

// The key of the file open at fd; false when it cannot be read.
bool archive_key(int fd, ArchiveKey& key);

// The hash of all size bytes of the file open at fd, read in pieces side by side: their CRC-32
// and Adler-32. The CRC alone would not do: a gzip member whose blocks are stored ends with the
// CRC-32 of those very bytes, and so any change inside it leaves the CRC-32 of the whole file as
// it was; Adler-32 is tied to no check of the formats read here. False when the file cannot be
// read.
bool content_hash(int fd, int64_t size, uint64_t& hash);

// The index as the cache keeps it, and back: false, with out untouched, when the bytes are not
// an index of an archive with this key, whole and sound.
std::string encode_seek_index(const ArchiveKey& key, const SeekIndex& index);
bool decode_seek_index(const std::string& bytes, const ArchiveKey& key, SeekIndex& out);

// The cache's file for the archive at real_path (an absolute path with no links) under dir.
std::string seek_index_file(const std::string& dir, const std::string& real_path);
// The file of copies beside the index's file at index_file.
std::string span_copies_file(const std::string& index_file);

}  // namespace sim
