#include "tar_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

uint64_t tar_size(const char* field) {
  const auto* b = reinterpret_cast<const uint8_t*>(field);
  if (b[0] & 0x80) {
    if (b[0] == 0xFF) return 0;
    if ((b[0] & 0x7F) != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0) return UINT64_MAX;
    uint64_t v = 0;
    for (int i = 4; i < 12; ++i) v = v << 8 | b[i];
    return v;
  }
  uint32_t total = 0, place = 1;
  for (int i = 10; i >= 0; --i) {
    total += uint32_t(int32_t(int8_t(field[i])) - '0') * place;
    place *= 8;
  }
  return total;
}

uint32_t tar_size_field(const char* field) { return uint32_t(tar_size(field)); }

void KnownHeaders::add(int64_t header, const uint8_t* block) {
  const char* name = reinterpret_cast<const char*>(block);
  size_t name_size = strnlen(name, 99);
  heads_.push_back(Head{header, tar_size(name + 124), names_.size(), uint8_t(name_size), char(block[156])});
  names_.append(name, name_size);
}

size_t KnownHeaders::first_from(int64_t offset) const {
  return size_t(
      std::lower_bound(heads_.begin(), heads_.end(), offset, [](const Head& h, int64_t o) { return h.header < o; }) -
      heads_.begin());
}

bool KnownHeaders::has(int64_t offset, size_t& next) const {
  while (next < heads_.size() && heads_[next].header < offset) ++next;
  return next < heads_.size() && heads_[next].header == offset;
}

bool KnownHeaders::entry(int64_t offset, size_t& next, IndexedHeader& out, uint64_t& size) const {
  if (!has(offset, next)) return false;
  const Head& h = heads_[next];
  out.header = offset;
  out.name.assign(names_, h.name_at, h.name_size);
  out.typeflag = h.typeflag;
  size = h.size;
  return true;
}

WalkEnd walk_index(ArchiveBytes& archive, int64_t start, int64_t end,
                   const std::function<bool(const IndexedHeader&)>& take, const KnownHeaders* known) {
  constexpr int64_t kLastPosition = INT32_MAX;
  uint8_t header[157];
  size_t next_known = known ? known->first_from(start) : 0;
  for (int64_t offset = 0;;) {
    WalkEnd here{start + offset, false};
    if (start + offset + int64_t(sizeof header) > end) return here;
    IndexedHeader h;
    uint64_t size = 0;
    if (!known || !known->entry(start + offset, next_known, h, size)) {
      if (archive.read(header, sizeof header, start + offset) != int64_t(sizeof header)) return here;
      h.header = start + offset;
      h.name.assign(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), 99));
      size = tar_size(reinterpret_cast<const char*>(header) + 124);
      h.typeflag = char(header[156]);
    }
    if (h.name.empty()) return here;  // the name field's first byte is NUL
    if (offset + 512 > kLastPosition) return WalkEnd{here.at, true};
    h.pos = int32_t(offset + 512);
    h.size = uint32_t(size);
    if (!take(h)) return here;
    int64_t next = (offset + 512 + int64_t(std::min<uint64_t>(size, uint64_t(1) << 62)) + 511) / 512 * 512;
    if (size > uint64_t(kLastPosition) || next > kLastPosition) return WalkEnd{start + next, true};
    offset = next;
  }
}

std::vector<IndexedHeader> index_headers(const std::string& archive) {
  std::vector<IndexedHeader> out;
  ReadAhead bytes(open_archive(archive));
  walk_index(bytes, 0, INT64_MAX, [&](const IndexedHeader& h) {
    out.push_back(h);
    return true;
  });
  return out;
}

const IndexedHeader* served_entry(const std::vector<IndexedHeader>& index, const std::string& name) {
  for (auto it = index.rbegin(); it != index.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

ServedEntries::ServedEntries(const std::vector<IndexedHeader>& index) {
  by_name_.reserve(index.size());
  // The keys are views of the names inside the index, not copies.
  for (const IndexedHeader& h : index) by_name_[h.name] = &h;  // a later header of a name wins
}

const IndexedHeader* ServedEntries::find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// An open-addressed table of the names met so far, from the last back, each slot 32 bits of a
// name's hash and its number: most probes take one slot and compare no name, where a map of
// nodes takes several cache misses an entry, which at a million names was most of the host's
// reading of the archive. (An archive of 2^32 headers would take terabytes of the host's memory
// before it got here.)
std::vector<bool> last_of_each(size_t count, const std::function<std::string_view(size_t)>& name) {
  struct Slot {
    uint32_t hash = 0, number = 0;  // the name's number plus one; 0 in an empty slot
  };
  std::vector<Slot> table(std::bit_ceil(2 * count + 1));
  size_t mask = table.size() - 1;
  std::vector<bool> last(count);
  for (size_t i = count; i-- > 0;) {
    std::string_view n = name(i);
    auto hash = uint32_t(std::hash<std::string_view>{}(n));
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = table[at];
      if (slot.number == 0) {
        slot = Slot{hash, uint32_t(i + 1)};
        last[i] = true;
        break;
      }
      if (slot.hash == hash && name(slot.number - 1) == n) break;
    }
  }
  return last;
}

std::string cut_short(const std::string& name, uint64_t held, uint64_t size) {
  return name + ": the archive ends " + std::to_string(held) + " bytes into it (of " + std::to_string(size) + ")";
}

}  // namespace sim
