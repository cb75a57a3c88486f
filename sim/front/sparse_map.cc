/*
 * Works out where a sparse member's chunks lie in its file, and turns stored bytes back into whole
 * files. read_sparse_map recognises the form, lets the matching reader collect offsets and sizes,
 * and has lay_out check them and place each chunk in the stored data. A member with an unusable
 * map still counts as sparse, with the reason in fault, so callers must check fault before using
 * the chunks. StoredAsFiles works in two stages: plain and sparse queue spans in the order the
 * members' bytes will arrive, then write consumes them.
 */
#include "sparse_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tar_tree.h"

namespace sim {

namespace {

constexpr uint64_t kBlock = 512;
// Far past any file a disk of this machine holds, and small enough that sums of two never wrap.
constexpr uint64_t kLargest = uint64_t(1) << 62;

// Rounds up to a block: 0 stays 0, 512 stays 512, 513 becomes 1024.
uint64_t whole_blocks(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// Decimal digits and nothing else.
bool decimal(const std::string& text, uint64_t& v) {
  // Eighteen digits stay below 10^18, so v cannot overflow and is always under kLargest.
  if (text.empty() || text.size() > 18) return false;
  v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return true;
}

// A numeric header field: octal digits after optional spaces, ended by the field's end, a NUL or
// a space; or the base-256 form, its first byte's high bit set.
bool octal(const uint8_t* p, size_t size, uint64_t& v) {
  v = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return false;  // negative, or past what the leading zero bytes allow
    for (size_t i = 1; i < size; ++i) {
      // Stops before the shift could carry v to 2^63 or beyond.
      if (v >> 55) return false;
      v = v << 8 | p[i];
    }
    return v <= kLargest;
  }
  size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) v = v * 8 + (p[i] - '0');
  // A field of only spaces or NULs has no digits and is refused, not read as 0. "00000001000" and
  // a NUL give 512.
  return digits > 0 && (i == size || p[i] == 0 || p[i] == ' ');
}

// The result points into records and is valid only as long as they are; null means the key is
// absent, while an empty value is still found.
const std::string* record(const std::vector<std::pair<std::string, std::string>>& records, const std::string& key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : records)
    if (k == key) found = &v;  // a later record of a key wins
  return found;
}

// The chunks as the map gives them, laid one after another from map.chunks_at; the fault when
// they are not in order, not apart, past the file's size or past the stored bytes.
void lay_out(SparseMap& map, const std::vector<SparseChunk>& given, uint64_t stored) {
  uint64_t end = 0, at = map.chunks_at;
  for (const SparseChunk& c : given) {
    // c.offset is compared with map.size before the subtraction, which would otherwise wrap. In a
    // file of 1000 bytes, a chunk of 200 at 900 fails because only 100 remain.
    if (c.offset < end || c.offset > map.size || c.size > map.size - c.offset) {
      map.fault = "its sparse map is malformed: a chunk of " + std::to_string(c.size) + " bytes at " +
                  std::to_string(c.offset) + " is not after the one before it and within the file's " +
                  std::to_string(map.size) + " bytes";
      return;
    }
    end = c.offset + c.size;
    if (c.size == 0) continue;  // writers end a map with one to say where the file ends
    // Chunks are stored without padding between them: with chunks_at 1024, chunks of 512 and 100
    // bytes lie at 1024 and 1536. As they do not overlap in the file, their sum stays within
    // map.size.
    map.chunks.push_back({c.offset, c.size, at});
    at += c.size;
  }
  // Extension blocks are not part of stored, so they are added to the limit: one block and 2000
  // stored bytes allow 2512.
  if (map.stored() > map.extension_bytes + stored)
    map.fault = "its sparse map points past its stored data: the chunks take " +
                std::to_string(map.stored() - map.extension_bytes) + " bytes of the " + std::to_string(stored) +
                " stored";
}

// GNU's old form: four entries in the header from byte 386, then extension blocks of 21 while
// the byte after the entries says another follows. An entry whose offset field is empty ends
// them.
bool gnu_entries(ArchiveBytes& archive, int64_t header, const uint8_t* h, SparseMap& map,
                 std::vector<SparseChunk>& out) {
  const uint8_t* entries = h + 386;
  size_t count = 4;
  // An entry is 24 bytes, so four from byte 386 end at 482; in an extension block, 21 end at 504.
  bool more = h[482] != 0;
  uint8_t block[kBlock];
  for (int64_t next = header + int64_t(kBlock);;) {
    for (size_t i = 0; i < count && entries[i * 24] != 0; ++i) {
      SparseChunk c;
      if (!octal(entries + i * 24, 12, c.offset) || !octal(entries + i * 24 + 12, 12, c.size)) {
        map.fault = "its sparse map is malformed: an entry is not an octal number";
        return false;
      }
      out.push_back(c);
    }
    if (!more) return true;
    if (archive.read(block, kBlock, next) != int64_t(kBlock)) {
      map.fault = "its sparse map is malformed: its extension blocks run past the archive's end";
      return false;
    }
    next += int64_t(kBlock);
    map.extension_bytes += kBlock;
    // block is reused for each extension, which is fine because out holds decoded values, not
    // pointers into it.
    entries = block;
    count = 21;
    more = block[504] != 0;
  }
}

// pax 1.0: decimal lines at the start of the member's data, within its stored bytes.
bool data_entries(ArchiveBytes& archive, int64_t header, uint64_t stored, SparseMap& map,
                  std::vector<SparseChunk>& out) {
  std::string text;
  size_t at = 0;
  // Gives the next line's number, reading more of the data only when no newline is left in text.
  auto next = [&](uint64_t& v) {
    for (;;) {
      size_t newline = text.find('\n', at);
      if (newline != std::string::npos) {
        bool ok = decimal(text.substr(at, newline - at), v);
        at = newline + 1;
        return ok;
      }
      if (text.size() >= stored) return false;
      // Reads 512 bytes, then as much again as it has (totals 512, 1024, 2048), clipped to stored,
      // so a long map takes few reads.
      size_t have = text.size(), more = size_t(std::min<uint64_t>(stored - have, std::max<size_t>(have, kBlock)));
      text.resize(have + more);
      if (archive.read(reinterpret_cast<uint8_t*>(text.data() + have), int64_t(more),
                       header + int64_t(kBlock + have)) != int64_t(more))
        return false;
    }
  };
  uint64_t count = 0;
  bool ok = next(count);
  // count comes from the archive and may be huge, but each round needs two more lines, so the
  // stored bytes bound the loop and the size of out.
  for (uint64_t i = 0; ok && i < count; ++i) {
    SparseChunk c;
    ok = next(c.offset) && next(c.size);
    out.push_back(c);
  }
  if (!ok) {
    map.fault =
        "its sparse map is malformed: the lines at the start of its data are not its count of chunks "
        "and their offsets and sizes";
    return false;
  }
  // at is just past the last line used; a map of 520 bytes puts the first chunk at 1024.
  map.chunks_at = whole_blocks(at);
  return true;
}

// pax 0.1: "offset,size,..." in one record.
bool listed_entries(const std::string& list, SparseMap& map, std::vector<SparseChunk>& out) {
  std::vector<uint64_t> numbers;
  // The <= lets an empty list or a trailing comma yield an empty number, which decimal refuses.
  // After the last number at becomes size + 1, which ends the loop.
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    uint64_t v;
    if (!decimal(list.substr(at, comma - at), v)) {
      map.fault = "its sparse map is malformed: GNU.sparse.map is not a list of decimal numbers";
      return false;
    }
    numbers.push_back(v);
    at = comma + 1;
  }
  if (numbers.size() % 2 != 0) {
    map.fault = "its sparse map is malformed: GNU.sparse.map has an offset without a size";
    return false;
  }
  for (size_t i = 0; i < numbers.size(); i += 2) out.push_back({numbers[i], numbers[i + 1]});
  return true;
}

// pax 0.0: each GNU.sparse.offset followed by its GNU.sparse.numbytes.
bool paired_entries(const std::vector<std::pair<std::string, std::string>>& records, SparseMap& map,
                    std::vector<SparseChunk>& out) {
  bool offset_due = true;
  for (const auto& [k, v] : records) {
    if (k != "GNU.sparse.offset" && k != "GNU.sparse.numbytes") continue;
    bool ok = k == (offset_due ? "GNU.sparse.offset" : "GNU.sparse.numbytes");
    uint64_t n = 0;
    if (!ok || !decimal(v, n)) {
      map.fault =
          "its sparse map is malformed: its GNU.sparse.offset and GNU.sparse.numbytes records are not "
          "decimal pairs";
      return false;
    }
    if (offset_due) out.push_back({n, 0});
    else out.back().size = n;
    offset_due = !offset_due;
  }
  // With no records at all this succeeds with no chunks, and the file is one hole.
  if (!offset_due) map.fault = "its sparse map is malformed: a GNU.sparse.offset without its GNU.sparse.numbytes";
  return offset_due;
}

}  // namespace

uint64_t SparseMap::file_held(uint64_t held) const {
  if (held < chunks_at) return 0;
  // For a chunk of 100 bytes at file offset 4096, stored at 512, holding 550 bytes gives 4096 + 38
  // = 4134. Holding exactly 512 gives 4096, as the hole before the chunk needs no stored bytes.
  for (const SparseChunk& c : chunks)
    if (c.at + c.size > held) return c.offset + (held > c.at ? held - c.at : 0);
  return size;
}

std::vector<std::pair<std::string, std::string>> pax_records(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) break;
    size_t len = 0;
    for (size_t i = at; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return out;
      len = len * 10 + size_t(data[i] - '0');
      // Keeps len from overflowing on a long run of digits.
      if (len > data.size()) return out;
    }
    // "12 path=a/b\n" is 12 bytes, its own digits included. Since the record must end in a
    // newline, a len too small to pass the space fails here, and the length taken below cannot
    // wrap.
    if (len == 0 || at + len > data.size() || data[at + len - 1] != '\n') break;
    std::string r = data.substr(space + 1, at + len - 1 - (space + 1));
    size_t eq = r.find('=');
    if (eq != std::string::npos) out.emplace_back(r.substr(0, eq), r.substr(eq + 1));
    at += len;
  }
  return out;
}

bool read_sparse_map(ArchiveBytes& archive, int64_t header, const uint8_t* h, uint64_t stored,
                     const std::vector<std::pair<std::string, std::string>>& records, SparseMap& map) {
  // Clears whatever an earlier member left in map.
  map = SparseMap{};
  const std::string* major = record(records, "GNU.sparse.major");
  const std::string* list = record(records, "GNU.sparse.map");
  bool paired = record(records, "GNU.sparse.offset") || record(records, "GNU.sparse.numbytes");
  bool gnu = h[156] == 'S';
  if (!gnu && !major && !list && !paired && !record(records, "GNU.sparse.size")) return false;
  if (const std::string* name = record(records, "GNU.sparse.name")) map.name = *name;
  std::vector<SparseChunk> given;
  const char* size_key = gnu ? "its header's real size" : major ? "GNU.sparse.realsize" : "GNU.sparse.size";
  const std::string* size = record(records, major ? "GNU.sparse.realsize" : "GNU.sparse.size");
  bool sized = gnu ? octal(h + 483, 12, map.size) : size && decimal(*size, map.size);
  if (!sized || map.size > kLargest)
    map.fault = std::string("its sparse map is malformed: ") + size_key + " is no size";
  else if (major && *major != "1") map.fault = "its sparse map is of version " + *major + ", which is not read here";
  bool read = map.fault.empty() && (gnu     ? gnu_entries(archive, header, h, map, given)
                                    : major ? data_entries(archive, header, stored, map, given)
                                    : list  ? listed_entries(*list, map, given)
                                            : paired_entries(records, map, given));
  // Has to come before lay_out, which places the first chunk at chunks_at.
  if (gnu) map.chunks_at = map.extension_bytes;
  if (read) lay_out(map, given, stored);
  return true;
}

void StoredAsFiles::add(Span::Kind kind, uint64_t bytes) {
  if (bytes > 0) spans_.push_back({kind, bytes});
}

void StoredAsFiles::plain(uint64_t bytes) { add(Span::Kind::pass, bytes); }

uint64_t StoredAsFiles::sparse(const SparseMap& map, uint64_t held) {
  uint64_t file_end = map.file_held(held), taken = std::min(held, map.chunks_at), at = 0;
  add(Span::Kind::drop, taken);
  for (const SparseChunk& c : map.chunks) {
    // With a chunk of 100 at 4096, stored at 512, and 550 bytes held, the spans are drop 512,
    // zeros 4096, pass 38, and 550 is returned.
    if (c.offset >= file_end) break;
    uint64_t n = std::min(c.size, file_end - c.offset);
    add(Span::Kind::zeros, c.offset - at);
    add(Span::Kind::pass, n);
    at = c.offset + n;
    taken = c.at + n;
  }
  add(Span::Kind::zeros, file_end - at);
  return taken;
}

void StoredAsFiles::write(const uint8_t* bytes, size_t size) {
  static const uint8_t zeros[64 << 10] = {};
  for (; next_ < spans_.size(); ++next_) {
    Span& s = spans_[next_];
    // Zeros need no input, so they go out even when size is 0; finish relies on this.
    while (s.kind == Span::Kind::zeros && s.bytes > 0) {
      size_t n = size_t(std::min<uint64_t>(s.bytes, sizeof zeros));
      out_(zeros, n);
      s.bytes -= n;
    }
    size_t n = size_t(std::min<uint64_t>(s.bytes, size));
    if (s.kind == Span::Kind::pass && n > 0) out_(bytes, n);
    bytes += n;
    size -= n;
    s.bytes -= n;
    // The input ran out inside this span. next_ and the reduced count carry over, so callers may
    // split the bytes anywhere.
    if (s.bytes > 0) return;
  }
  if (size > 0) out_(bytes, size);  // past every member asked for: nothing to lay out
}

}  // namespace sim
