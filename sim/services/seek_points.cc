#include "seek_points.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace sim {

namespace {

constexpr char kMagic[] = "arcvol seek points 3\n";
constexpr int64_t kHashed = 64 << 10;
// The pieces a file's content is hashed in at once: eight read a 634 MB file from the page
// cache in 0.2 s here, four in 0.3 s, one in 0.8 s.
constexpr int kHashPieces = 8;

// zlib's crc32_z, never crc32: libunicorn, linked into the same program, exports a crc32 of its
// own that takes the place of zlib's and runs at a fifth of its speed.
uint32_t crc_of(const void* bytes, size_t size) {
  return uint32_t(crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(bytes), size));
}

// Little-endian numbers and counted strings, read back with every length checked against what
// is left.
struct Writer {
  std::string out;
  void num(uint64_t v) {
    for (int i = 0; i < 8; ++i) out += char(v >> (8 * i));
  }
  void text(const std::string& s) {
    num(s.size());
    out += s;
  }
};

struct Reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;
  uint64_t num() {
    if (in.size() - at < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(in[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  std::string text() {
    uint64_t n = num();
    if (!ok || in.size() - at < n) return ok = false, "";
    at += n;
    return in.substr(at - n, n);
  }
};

// Windows and kept bytes are kept deflated: most of what a tar archive's output holds
// compresses well, its headers best.
std::string packed(const std::string& bytes, int level) {
  uLongf room = compressBound(uLong(bytes.size()));
  std::string out(room, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &room, reinterpret_cast<const Bytef*>(bytes.data()),
            uLong(bytes.size()), level);
  out.resize(room);
  return out;
}

bool unpacked(const std::string& bytes, size_t size, std::string& window) {
  window.assign(size, '\0');
  uLongf got = uLongf(size);
  return uncompress(reinterpret_cast<Bytef*>(window.data()), &got, reinterpret_cast<const Bytef*>(bytes.data()),
                    uLong(bytes.size())) == Z_OK &&
         got == size;
}

bool hash_range(int fd, int64_t at, int64_t size, uint32_t& hash) {
  std::string bytes(size_t(size), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), at) != ssize_t(size)) return false;
  hash = crc_of(bytes.data(), bytes.size());
  return true;
}

}  // namespace

const SeekPoint& SeekIndex::before(int64_t pos) const {
  auto after = std::upper_bound(points.begin(), points.end(), pos,
                                [](int64_t at, const SeekPoint& p) { return at < p.out; });
  return after == points.begin() ? points.front() : *(after - 1);
}

bool content_hash(int fd, int64_t size, uint64_t& hash) {
  int64_t piece = (size + kHashPieces - 1) / kHashPieces;
  std::vector<uLong> crcs(kHashPieces), adlers(kHashPieces);
  std::vector<char> read(kHashPieces, true);
  std::vector<std::thread> readers;
  for (int k = 0; k < kHashPieces; ++k)
    readers.emplace_back([&, k] {
      std::string buf(1 << 20, '\0');
      const Bytef* bytes = reinterpret_cast<const Bytef*>(buf.data());
      uLong crc = crc32_z(0, nullptr, 0), adler = adler32_z(0, nullptr, 0);
      for (int64_t at = k * piece, end = std::min(size, at + piece); at < end && read[k];) {
        ssize_t got = ::pread(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), end - at)), at);
        read[k] = got > 0;
        if (got <= 0) break;
        crc = crc32_z(crc, bytes, size_t(got));
        adler = adler32_z(adler, bytes, size_t(got));
        at += got;
      }
      crcs[k] = crc, adlers[k] = adler;
    });
  for (std::thread& r : readers) r.join();
  uLong crc = crcs[0], adler = adlers[0];
  for (int k = 1; k < kHashPieces; ++k) {
    z_off_t length = z_off_t(std::clamp<int64_t>(size - k * piece, 0, piece));
    crc = crc32_combine(crc, crcs[k], length);
    adler = adler32_combine(adler, adlers[k], length);
  }
  hash = uint64_t(crc) << 32 | uint32_t(adler);
  return std::all_of(read.begin(), read.end(), [](char r) { return r; });
}

bool archive_key(int fd, ArchiveKey& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  key.size = st.st_size;
  key.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  int64_t hashed = std::min(kHashed, key.size);
  return hash_range(fd, 0, hashed, key.first_hash) && hash_range(fd, key.size - hashed, hashed, key.last_hash);
}

std::string encode_seek_index(const ArchiveKey& key, const SeekIndex& index) {
  Writer w;
  w.out = kMagic;
  w.num(uint64_t(key.size));
  w.num(uint64_t(key.mtime_ns));
  w.num(key.first_hash);
  w.num(key.last_hash);
  w.text(index.compression);
  w.num(uint64_t(index.size));
  w.text(index.damage);
  w.num(index.points.size());
  for (const SeekPoint& p : index.points) {
    w.num(uint64_t(p.in));
    w.num(uint64_t(p.out));
    w.num(uint64_t(p.inside) | uint64_t(p.bits) << 8);
    w.num(p.window.size());
    w.text(p.window.empty() ? "" : packed(p.window, 1));
  }
  w.num(index.content_hash);
  // The kept bytes' places and the bytes themselves, deflated together.
  Writer kept;
  for (const auto& [at, bytes] : index.kept) {
    kept.num(uint64_t(at));
    kept.text(bytes);
  }
  w.num(kept.out.size());
  w.text(packed(kept.out, 6));
  w.num(index.copies.size());
  for (const SpanCopy& c : index.copies) {
    for (int64_t n : {c.out, c.size, c.at, c.length}) w.num(uint64_t(n));
    w.num(c.crc);
  }
  w.num(crc_of(w.out.data(), w.out.size()));
  return w.out;
}

bool decode_seek_index(const std::string& bytes, const ArchiveKey& key, SeekIndex& out) {
  size_t magic = sizeof kMagic - 1;
  if (bytes.size() < magic + 8 || bytes.compare(0, magic, kMagic) != 0) return false;
  Reader tail{bytes, bytes.size() - 8};
  if (tail.num() != crc_of(bytes.data(), bytes.size() - 8)) return false;
  std::string body = bytes.substr(0, bytes.size() - 8);
  Reader r{body, magic};
  ArchiveKey taken;
  taken.size = int64_t(r.num());
  taken.mtime_ns = int64_t(r.num());
  taken.first_hash = uint32_t(r.num());
  taken.last_hash = uint32_t(r.num());
  if (!r.ok || !(taken == key)) return false;
  SeekIndex index;
  index.compression = r.text();
  index.size = int64_t(r.num());
  index.damage = r.text();
  uint64_t count = r.num();
  // Each point takes at least 40 bytes: a count past what is left is damage, not a size to make.
  if (!r.ok || count == 0 || count > (body.size() - r.at) / 40) return false;
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    SeekPoint p;
    p.in = int64_t(r.num());
    p.out = int64_t(r.num());
    uint64_t flags = r.num();
    p.inside = flags & 1;
    p.bits = uint8_t(flags >> 8);
    uint64_t window = r.num();
    std::string packed_window = r.text();
    if (window > (32 << 10) || p.bits > 7 || (window && !unpacked(packed_window, size_t(window), p.window)))
      return false;
    // Points lie in order, within the file and the stream.
    const SeekPoint* last = index.points.empty() ? nullptr : &index.points.back();
    if (p.in < 0 || p.in > key.size || p.out < 0 || p.out > index.size ||
        (last && (p.out < last->out || p.in < last->in)))
      return false;
    index.points.push_back(std::move(p));
  }
  index.content_hash = r.num();
  uint64_t kept_size = r.num();
  std::string kept_packed = r.text(), kept_bytes;
  if (!r.ok || kept_size > uint64_t(kKeptMost) || !unpacked(kept_packed, size_t(kept_size), kept_bytes)) return false;
  Reader k{kept_bytes};
  for (int64_t end = 0; k.ok && k.at < kept_bytes.size();) {
    int64_t at = int64_t(k.num());
    std::string bytes = k.text();
    // In order, none overlapping the one before, inside the stream.
    if (!k.ok || bytes.empty() || at < end || int64_t(bytes.size()) > index.size - at) return false;
    end = at + int64_t(bytes.size());
    index.kept.emplace_hint(index.kept.end(), at, std::move(bytes));
  }
  uint64_t copies = r.num();
  // Each copy takes 40 bytes.
  if (!r.ok || copies > (body.size() - r.at) / 40) return false;
  for (uint64_t i = 0; i < copies && r.ok; ++i) {
    SpanCopy c;
    for (int64_t* n : {&c.out, &c.size, &c.at, &c.length}) *n = int64_t(r.num());
    uint64_t crc = r.num();
    c.crc = uint32_t(crc);
    // In order in the stream and in their file, each a span at most, inside the stream, and no
    // larger than a span could grow compressed.
    const SpanCopy* last = index.copies.empty() ? nullptr : &index.copies.back();
    if (crc >> 32 || c.out < (last ? last->out + last->size : 0) || c.size <= 0 || c.size > kCopiedSpan ||
        c.out > index.size - c.size || c.at < (last ? last->at + last->length : 0) || c.length <= 0 ||
        c.length > 2 * kCopiedSpan)
      return false;
    index.copies.push_back(c);
  }
  if (!r.ok || !k.ok || r.at != body.size() || index.points.front().out != 0) return false;
  out = std::move(index);
  return true;
}

std::string seek_index_file(const std::string& dir, const std::string& real_path) {
  // FNV-1a of the path: a name the same archive always finds, whatever its bytes are now.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : real_path) h = (h ^ c) * 1099511628211ull;
  char name[32];
  snprintf(name, sizeof name, "%016llx.points", (unsigned long long)h);
  return dir + "/" + name;
}

std::string span_copies_file(const std::string& index_file) {
  std::string stem = index_file.substr(0, index_file.rfind(".points"));
  return stem + ".spans";
}

}  // namespace sim
