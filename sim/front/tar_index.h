// The index arcvol builds of an archive, worked out on the host from the archive file itself:
// one entry per header, in archive order, by the same rules as the driver's walk. The front
// door learns member sizes from it (the protocol carries none), and the tests hold the
// driver's own index against it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/archive_bytes.h"

namespace sim {

struct IndexedHeader {
  int64_t header = 0;  // offset of the header block in the archive
  int32_t pos = 0;     // offset of the member's data on the driver's disk: header + 512 - the disk's start
  std::string name;    // the name field as the driver keeps it: at most 99 bytes
  uint32_t size = 0;   // the size field as the driver reads it
  char typeflag = 0;
  bool regular() const { return typeflag == '0' || typeflag == 0 || typeflag == '7'; }
};

// The value of a size field as the driver reads it: where its first byte has the high bit set,
// the base-256 form (0 when negative, UINT64_MAX past 64 bits); else the first 11 bytes as
// octal digits, modulo 2^32, each byte taken as its code minus that of "0" whatever it is.
uint64_t tar_size(const char* field);
// The same modulo 2^32, as the driver's getsize gives it.
uint32_t tar_size_field(const char* field);

// Throws std::runtime_error when the file cannot be read.
std::vector<IndexedHeader> index_headers(const std::string& archive);

// The headers the host's own walk read, in archive order, each kept as the driver's walk takes
// it: a walk given them reads none of them a second time, which at a million members was half
// of the host's planning of the windows.
class KnownHeaders {
 public:
  // The header block at offset header, past every one added before it.
  void add(int64_t header, const uint8_t* block);
  size_t size() const { return heads_.size(); }
  void reserve(size_t headers) { heads_.reserve(headers); }
  // The first of them at offset or after.
  size_t first_from(int64_t offset) const;
  // Whether one lies at offset. A walk goes on in order, so each look goes on from next, the
  // first not passed yet, and leaves it at the one at offset or after.
  bool has(int64_t offset, size_t& next) const;
  // The entry the driver's walk makes of the one at offset (its pos and size left 0), and the
  // size it reads, if one lies there; looked up as has() does.
  bool entry(int64_t offset, size_t& next, IndexedHeader& out, uint64_t& size) const;

 private:
  struct Head {
    int64_t header;
    uint64_t size;   // the size field as tar_size reads it
    size_t name_at;  // its name in names_
    uint8_t name_size;
    char typeflag;
  };
  std::vector<Head> heads_;
  std::string names_;
};

// The driver's walk of a disk that holds the bytes [start, end) of an archive. Each entry is
// handed to take, which may end the walk early by returning false. Where it ended: the offset in
// the archive of the header it stopped at or would have read next, and whether that lies past
// the reach of a request (an entry whose data or next header positions cannot name).
struct WalkEnd {
  int64_t at = 0;
  bool past_reach = false;
};
// The headers known need not be read.
WalkEnd walk_index(ArchiveBytes& archive, int64_t start, int64_t end,
                   const std::function<bool(const IndexedHeader&)>& take, const KnownHeaders* known = nullptr);

// The entry an "open" of name finds: the last header of that name. Null when there is none.
const IndexedHeader* served_entry(const std::vector<IndexedHeader>& index, const std::string& name);

// The same for every name of a large index at once: each lookup a hash away. It points into
// the index, which must outlive it and stay as it is.
class ServedEntries {
 public:
  explicit ServedEntries(const std::vector<IndexedHeader>& index);
  const IndexedHeader* find(const std::string& name) const;

 private:
  std::unordered_map<std::string_view, const IndexedHeader*> by_name_;
};

// Of count names in order, name(i) the i-th, which are the last of their name: a later copy of
// a name takes the place of an earlier one, in arcvol's index and in the tree alike.
std::vector<bool> last_of_each(size_t count, const std::function<std::string_view(size_t)>& name);

// What the front end says of a member whose data the archive holds only held bytes of.
std::string cut_short(const std::string& name, uint64_t held, uint64_t size);

}  // namespace sim
