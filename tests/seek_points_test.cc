// The seek points of compressed archives: the cache's file of them read back only when it is
// whole, sound and of the archive as it is; the hash of a file's bytes, taken in pieces; the
// points a first pass takes, one a span or so apart; reads at any position of streams written by
// the real tools (gzip, pigz, xz, zstd, bzip2, and gzip members joined) held against the bytes
// compressed, forwards and backwards; and the small reads of one open served to the next from
// the cache without decoding, unless the cache's file or the archive changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "services/archive_bytes.h"
#include "services/seek_points.h"

namespace {

namespace fs = std::filesystem;

sim::SeekIndex sample_index() {
  sim::SeekIndex index;
  index.compression = "gzip";
  index.size = 5 << 20;
  index.points = {sim::SeekPoint{}, sim::SeekPoint{300000, 1 << 20, true, 3, std::string(32 << 10, 'w')},
                  sim::SeekPoint{700000, 3 << 20, true, 0, std::string(1000, 'v')}};
  index.content_hash = 0x5EED1234ABCD9876;
  index.kept = {{0, std::string(512, 'h')}, {512, "k"}, {(5 << 20) - 157, std::string(157, 't')}};
  index.copies = {{0, 1 << 20, 0, 300000, 0xDEADBEEF},
                  {1 << 20, 1 << 20, 300000, 1 << 20, 7},
                  {4 << 20, 1000, 5000000, 99, 0}};
  return index;
}

const sim::ArchiveKey kKey{123456789, 1700000000123456789, 0xAABBCCDD, 0x11223344};

TEST(SeekIndexFile, IsReadBackWhole) {
  sim::SeekIndex back;
  ASSERT_TRUE(sim::decode_seek_index(sim::encode_seek_index(kKey, sample_index()), kKey, back));
  sim::SeekIndex want = sample_index();
  EXPECT_EQ(back.compression, want.compression);
  EXPECT_EQ(back.size, want.size);
  ASSERT_EQ(back.points.size(), want.points.size());
  for (size_t i = 0; i < want.points.size(); ++i) {
    EXPECT_EQ(back.points[i].in, want.points[i].in) << i;
    EXPECT_EQ(back.points[i].out, want.points[i].out) << i;
    EXPECT_EQ(back.points[i].inside, want.points[i].inside) << i;
    EXPECT_EQ(back.points[i].bits, want.points[i].bits) << i;
    EXPECT_EQ(back.points[i].window, want.points[i].window) << i;
  }
  EXPECT_EQ(back.content_hash, want.content_hash);
  EXPECT_EQ(back.kept, want.kept);
  EXPECT_EQ(back.copies, want.copies);
}

// As much as an index keeps, and no more, is taken.
TEST(SeekIndexFile, TakesAllAnIndexKeeps) {
  sim::SeekIndex index = sample_index(), back;
  index.size = 64 << 20;
  int64_t cost = 0;
  for (const auto& [at, bytes] : index.kept) cost += sim::kept_cost(int64_t(bytes.size()));
  index.kept[8 << 20] = std::string(size_t(sim::kKeptMost - cost - 16), 'x');
  ASSERT_TRUE(sim::decode_seek_index(sim::encode_seek_index(kKey, index), kKey, back));
  EXPECT_EQ(back.kept, index.kept);
}

// A file that is not of the archive as it is now, or not whole and sound, is not taken.
struct Refused {
  const char* what;
  std::string (*file)();
  sim::ArchiveKey key;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.what; }

std::string sound() { return sim::encode_seek_index(kKey, sample_index()); }
// A byte flipped at, counted from the end where negative.
std::string flipped(int64_t at) {
  std::string f = sound();
  f[size_t(at < 0 ? int64_t(f.size()) + at : at)] ^= 0x20;
  return f;
}
template <typename Damage>
std::string made_of(Damage damage) {
  sim::SeekIndex index = sample_index();
  damage(index);
  return sim::encode_seek_index(kKey, index);
}
sim::ArchiveKey key_with(int field) {
  sim::ArchiveKey k = kKey;
  if (field == 0) k.size += 1;
  if (field == 1) k.mtime_ns += 1;
  if (field == 2) k.first_hash ^= 1;
  if (field == 3) k.last_hash ^= 1;
  return k;
}

const Refused kRefused[] = {
    {"another size", sound, key_with(0)},
    {"another time", sound, key_with(1)},
    {"other first bytes", sound, key_with(2)},
    {"other last bytes", sound, key_with(3)},
    {"a byte of its magic flipped", [] { return flipped(3); }, kKey},
    {"a byte of its key flipped", [] { return flipped(30); }, kKey},
    {"a byte of a window flipped", [] { return flipped(175); }, kKey},  // the first window's from byte 169
    {"a byte of its checksum flipped", [] { return flipped(-2); }, kKey},
    {"cut after its magic", [] { return sound().substr(0, 25); }, kKey},
    {"cut inside its points", [] { return sound().substr(0, sound().size() / 2); }, kKey},
    {"one byte short", [] { return sound().substr(0, sound().size() - 1); }, kKey},
    {"empty", [] { return std::string(); }, kKey},
    // Sound checksums over contents no first pass writes:
    {"points out of order", [] { return made_of([](sim::SeekIndex& i) { std::swap(i.points[1], i.points[2]); }); },
     kKey},
    {"a point past the stream", [] { return made_of([](sim::SeekIndex& i) { i.points[2].out = i.size + 1; }); }, kKey},
    {"a point past the file", [] { return made_of([](sim::SeekIndex& i) { i.points[2].in = kKey.size + 1; }); }, kKey},
    {"no point at the start", [] { return made_of([](sim::SeekIndex& i) { i.points[0].out = 1; }); }, kKey},
    {"no points", [] { return made_of([](sim::SeekIndex& i) { i.points.clear(); }); }, kKey},
    {"a window past 32 KiB", [] { return made_of([](sim::SeekIndex& i) { i.points[1].window += "x"; }); }, kKey},
    {"8 bits to decode", [] { return made_of([](sim::SeekIndex& i) { i.points[1].bits = 8; }); }, kKey},
    {"a byte of the kept bytes flipped", [] { return flipped(-12); }, kKey},  // the last of them, deflated
    {"kept bytes overlapping", [] { return made_of([](sim::SeekIndex& i) { i.kept[511] = "xy"; }); }, kKey},
    {"kept bytes past the stream", [] { return made_of([](sim::SeekIndex& i) { i.kept[i.size - 1] = "xy"; }); }, kKey},
    {"kept bytes before the stream", [] { return made_of([](sim::SeekIndex& i) { i.kept[-1] = "x"; }); }, kKey},
    {"an empty run of kept bytes", [] { return made_of([](sim::SeekIndex& i) { i.kept[4096] = ""; }); }, kKey},
    {"copies out of order", [] { return made_of([](sim::SeekIndex& i) { std::swap(i.copies[0], i.copies[1]); }); },
     kKey},
    {"copies overlapping", [] { return made_of([](sim::SeekIndex& i) { i.copies[1].out -= 1; }); }, kKey},
    {"copies overlapping in their file", [] { return made_of([](sim::SeekIndex& i) { i.copies[1].at -= 1; }); }, kKey},
    {"a copy past the stream", [] { return made_of([](sim::SeekIndex& i) { i.copies[2].out = i.size - 999; }); }, kKey},
    {"a copy of more than a span",
     [] { return made_of([](sim::SeekIndex& i) { i.copies[2].size = sim::kCopiedSpan + 1; }); }, kKey},
    {"an empty copy", [] { return made_of([](sim::SeekIndex& i) { i.copies[2].size = 0; }); }, kKey},
    {"a copy of no bytes in its file", [] { return made_of([](sim::SeekIndex& i) { i.copies[2].length = 0; }); }, kKey},
    {"a copy larger than a span grows",
     [] { return made_of([](sim::SeekIndex& i) { i.copies[2].length = 2 * sim::kCopiedSpan + 1; }); }, kKey},
    {"more kept bytes than an index keeps",
     [] {
       return made_of([](sim::SeekIndex& i) {
         i.size = 64 << 20;
         i.kept[8 << 20] = std::string(sim::kKeptMost - 16 * 3, 'x');
       });
     },
     kKey},
};

class SeekIndexRefused : public testing::TestWithParam<Refused> {};

TEST_P(SeekIndexRefused, IsNotTaken) {
  sim::SeekIndex out;
  out.size = -7;  // left as it was
  EXPECT_FALSE(sim::decode_seek_index(GetParam().file(), GetParam().key, out));
  EXPECT_EQ(out.size, -7);
}

INSTANTIATE_TEST_SUITE_P(Files, SeekIndexRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& i) {
                           std::string name;
                           for (const char* c = i.param.what; *c; ++c) name += isalnum(*c) ? *c : '_';
                           return name;
                         });

TEST(SeekIndex, BeforeIsTheLastPointAtOrBeforeAPosition) {
  sim::SeekIndex index = sample_index();
  const std::pair<int64_t, int64_t> kCases[] = {{0, 0},
                                                {1, 0},
                                                {(1 << 20) - 1, 0},
                                                {1 << 20, 1 << 20},
                                                {(3 << 20) - 1, 1 << 20},
                                                {3 << 20, 3 << 20},
                                                {index.size, 3 << 20}};
  for (auto [pos, want] : kCases) EXPECT_EQ(index.before(pos).out, want) << pos;
}

// The hash of a file's bytes, in pieces side by side, is the CRC-32 and Adler-32 of them all in
// one; the pieces' edges fall anywhere, and a file may have fewer bytes than pieces.
TEST(ContentHash, IsTheCrcOfTheWholeFile) {
  Scratch s;
  std::mt19937 rng(37);
  for (size_t size : {0, 1, 3, 4, 5, 4095, 1 << 20, (3 << 20) + 7}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(rng());
    fs::path file = s.dir / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << bytes;
    int fd = ::open(file.c_str(), O_RDONLY);
    uint64_t hash = 0;
    EXPECT_TRUE(sim::content_hash(fd, int64_t(size), hash)) << size;
    ::close(fd);
    const Bytef* all = reinterpret_cast<const Bytef*>(bytes.data());
    EXPECT_EQ(hash >> 32, crc32_z(0, all, size)) << size;
    EXPECT_EQ(hash & 0xFFFFFFFF, adler32_z(1, all, size)) << size;
  }
}

// The data compressed: random stretches (which deflate stores) among text (which it codes),
// 6 MiB and a bit, so that a read crosses chunks, points and units.
std::string data() {
  std::string d;
  std::mt19937 rng(37);
  for (int part = 0; d.size() < (6u << 20) + 777; ++part) {
    if (part % 3 == 0)
      for (int i = 0; i < 300000; ++i) d += char(rng());
    else
      for (int i = 0; i < 40000; ++i) d += std::to_string(i * 7 + part) + (i % 9 ? " " : "\n");
  }
  return d;
}

struct Writer {
  const char* name;
  const char* command;  // from in (the data) to out
};
void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

// The gzip writers first, kGzipWriters of them.
constexpr size_t kGzipWriters = 3;
const Writer kWriters[] = {
    {"gzip", "gzip -c in >out"},
    {"pigz", "pigz -c in >out"},
    {"gzip_members", "head -c 2000000 in | gzip -c >out && tail -c +2000001 in | gzip -1 -c >>out"},
    {"xz", "xz -1 -c in >out"},
    {"xz_streams", "head -c 3000000 in | xz -1 -c >out && tail -c +3000001 in | xz -1 -c >>out"},
    {"zstd", "zstd -q -c in >out"},
    {"zstd_frames", "head -c 1000000 in | zstd -q -c >out && tail -c +1000001 in | zstd -q -c >>out"},
    {"bzip2", "bzip2 -1 -c in >out"},
    // A unit copied, then one too short to be: a chunk of the first's copy and the second's start.
    {"bzip2_streams", "head -c 5500000 in | bzip2 -1 -c >out && tail -c +5500001 in | bzip2 -1 -c >>out"},
};

class CompressedReads : public testing::TestWithParam<Writer> {
 protected:
  void SetUp() override {
    plain = data();
    std::ofstream(s.dir / "in", std::ios::binary) << plain;
    std::string command = "cd '" + s.dir.string() + "' && { " + GetParam().command + "; }";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    setenv("XDG_CACHE_HOME", (s.dir / "cache").c_str(), 1);
    bytes = sim::open_archive((s.dir / "out").string());
  }
  // count bytes at pos, with a sentinel after them that no read may reach.
  void expect_read(int64_t pos, int64_t count) {
    std::string buf(size_t(count) + 1, '\x5A');
    int64_t got = bytes->read(reinterpret_cast<uint8_t*>(buf.data()), count, pos);
    int64_t want = std::clamp<int64_t>(int64_t(plain.size()) - pos, 0, count);
    ASSERT_EQ(got, want) << "at " << pos;
    EXPECT_TRUE(
        buf.compare(0, size_t(want), plain, size_t(std::min<int64_t>(pos, int64_t(plain.size()))), size_t(want)) == 0)
        << "at " << pos;
    EXPECT_EQ(buf[size_t(count)], '\x5A') << "at " << pos;
  }
  fs::path index_file() const {
    return sim::seek_index_file(sim::seek_point_cache_dir(), fs::canonical(s.dir / "out").string());
  }
  sim::ArchiveKey key() const {
    int fd = ::open((s.dir / "out").c_str(), O_RDONLY);
    sim::ArchiveKey key;
    EXPECT_TRUE(sim::archive_key(fd, key));
    ::close(fd);
    return key;
  }
  sim::SeekIndex cached_index() const {
    sim::SeekIndex index;
    EXPECT_TRUE(sim::decode_seek_index(slurp(index_file()), key(), index));
    return index;
  }
  Scratch s;
  std::string plain;
  std::shared_ptr<sim::ArchiveBytes> bytes;
};

TEST_P(CompressedReads, AreTheBytesCompressed) {
  ASSERT_EQ(bytes->size(), int64_t(plain.size()));
  EXPECT_EQ(bytes->damage(), "");
  int64_t end = int64_t(plain.size());
  // The starts and ends of chunks (256 KiB) and spans (1 MiB), the units' joins, the end.
  const std::pair<int64_t, int64_t> kReads[] = {
      {0, 1},           {0, 512},         {(256 << 10) - 1, 2}, {(1 << 20) - 5, 10}, {999999, 3},       {1999999, 2},
      {2999990, 20},    {5 << 20, 4096},  {5499990, 20},        {end - 1, 1},        {end - 100, 4096}, {end, 10},
      {end + 5000, 10}, {12345, 3 << 20}, {0, end + 1},
  };
  for (auto [pos, count] : kReads) expect_read(pos, count);
  // Backwards, as a reader seeking about does, in reads of 4 KiB.
  std::mt19937 rng(7);
  std::vector<int64_t> at;
  for (int i = 0; i < 200; ++i) at.push_back(int64_t(rng() % uint64_t(end)));
  std::sort(at.rbegin(), at.rend());
  for (int64_t pos : at) expect_read(pos, 4096);
}

// Readers going through the stream at once, each in order from its own start (the driver's walk
// and the host's beside it, a copy of a file), their reads taking turns.
TEST_P(CompressedReads, AreTheBytesCompressedForReadersTakingTurns) {
  const int64_t kStarts[] = {0, 100000, 2 << 20, 3000001, 5 << 20, 777};
  std::vector<int64_t> at(std::begin(kStarts), std::end(kStarts));
  for (int turn = 0; turn < 300; ++turn)
    for (int64_t& pos : at) {
      expect_read(pos, 20011);
      pos += 20011;
    }
}

TEST_P(CompressedReads, KeepPointsASpanOrSoApart) {
  sim::SeekIndex index = cached_index();
  EXPECT_EQ(index.size, int64_t(plain.size()));
  std::string name = GetParam().name;
  bool gzip = name.rfind("gzip", 0) == 0 || name == "pigz";
  // Inside a gzip member a point comes at the first block's end a MiB after the last; every unit
  // start is one.
  size_t units = name.find('_') != std::string::npos ? 2 : 1;
  if (gzip) EXPECT_GE(index.points.size(), plain.size() / (2 << 20)) << "too few points";
  else EXPECT_EQ(index.points.size(), units);
  for (size_t i = 1; i < index.points.size(); ++i) {
    if (index.points[i].inside) EXPECT_GE(index.points[i].out - index.points[i - 1].out, 1 << 20) << i;
    if (index.points[i].inside) EXPECT_EQ(index.points[i].window.size(), size_t(32 << 10)) << i;
    else EXPECT_EQ(index.points[i].window, "") << i;
  }
  // Where points come only at units' starts, each unit longer than a span is copied span by span
  // from its start to its end; a shorter unit, and any gzip member, is not.
  std::vector<sim::SpanCopy> want;
  for (size_t i = 0; i < index.points.size() && !gzip; ++i) {
    int64_t end = i + 1 < index.points.size() ? index.points[i + 1].out : index.size;
    for (int64_t at = index.points[i].out; end - index.points[i].out > sim::kCopiedSpan && at < end;
         at += sim::kCopiedSpan)
      want.push_back({at, std::min(sim::kCopiedSpan, end - at)});
  }
  ASSERT_EQ(index.copies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(index.copies[i].out, want[i].out) << i;
    EXPECT_EQ(index.copies[i].size, want[i].size) << i;
  }
}

// A read anywhere decodes a span or so: from the point before it, or from a copy of its span.
// So it does again on the next open, from the copies in the cache.
TEST_P(CompressedReads, DecodeASpanOrSoForAReadAnywhere) {
  std::mt19937 rng(11);
  for (const char* path : {"out", "./out"}) {
    bytes = sim::open_archive((s.dir / path).string());
    for (int i = 0; i < 60; ++i) {
      int64_t pos = int64_t(rng() % plain.size());
      sim::ArchiveBytes::Served before = bytes->served();
      expect_read(pos, 4096);
      sim::ArchiveBytes::Served after = bytes->served();
      EXPECT_LE(after.decoded - before.decoded, 2 * sim::kCopiedSpan) << "at " << pos << " of " << path;
      EXPECT_LE(after.from_copies - before.from_copies, 2 * sim::kCopiedSpan) << "at " << pos << " of " << path;
    }
  }
}

// A copy whose bytes in the cache are not what was copied (a byte of its frame flipped) serves
// nothing: its span is decoded from the archive, and the other copies still serve theirs. A file
// of copies gone has the next open take the index anew, copies and all.
class CopiedReads : public CompressedReads {};

TEST_P(CopiedReads, ServeNoCopyThatIsNotWhatWasCopied) {
  sim::SeekIndex index = cached_index();
  ASSERT_GE(index.copies.size(), 2u);
  // The middle of a copy of a whole span, where a read takes nothing from any other.
  auto middle = [&](size_t i) { return index.copies[i].out + sim::kCopiedSpan / 2; };
  fs::path copies = sim::span_copies_file(index_file());
  std::string file = slurp(copies);
  file[size_t(index.copies[1].at + index.copies[1].length / 2)] ^= 0x01;
  std::ofstream(copies, std::ios::binary | std::ios::trunc) << file;
  bytes = sim::open_archive((s.dir / "." / "out").string());
  expect_read(middle(0), 100);
  EXPECT_EQ(bytes->served().from_copies, index.copies[0].size);
  EXPECT_EQ(bytes->served().decoded, 0);
  expect_read(middle(1), 100);
  EXPECT_EQ(bytes->served().from_copies, index.copies[0].size) << "a damaged copy was served";
  EXPECT_GT(bytes->served().decoded, 0);

  fs::remove(copies);
  bytes = sim::open_archive((s.dir / "." / "." / "out").string());
  EXPECT_TRUE(fs::exists(copies)) << "the copies were not made again";
  expect_read(middle(1), 100);
  EXPECT_EQ(bytes->served().from_copies, index.copies[1].size);
  EXPECT_EQ(bytes->served().decoded, 0);
}

// Reads in order, each touching the last, are kept joined until they would take more than an
// index keeps: the next open serves those from the cache and decodes the rest.
TEST(KeptReads, StopWhereAnIndexIsFull) {
  Scratch s;
  std::string command = "head -c 40M /dev/zero | zstd -q -1 -c >'" + (s.dir / "zeros.zst").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  setenv("XDG_CACHE_HOME", (s.dir / "cache").c_str(), 1);
  constexpr int64_t kRead = 4096, kReads = (40 << 20) / kRead;
  std::string buf(kRead, '\0');
  uint8_t* into = reinterpret_cast<uint8_t*>(buf.data());
  std::shared_ptr<sim::ArchiveBytes> bytes = sim::open_archive((s.dir / "zeros.zst").string());
  for (int64_t i = 0; i < kReads; ++i) ASSERT_EQ(bytes->read(into, kRead, i * kRead), kRead);
  bytes->keep_reads();
  bytes = sim::open_archive((s.dir / "." / "zeros.zst").string());
  for (int64_t i = 0; i < kReads; ++i) ASSERT_EQ(bytes->read(into, kRead, i * kRead), kRead);
  EXPECT_EQ(bytes->served().from_kept, (sim::kKeptMost - 16) / kRead);
  EXPECT_GT(bytes->served().decoded + bytes->served().from_copies, 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, CompressedReads, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });
// The writers whose points come only at their units' starts, and whose units are copied.
INSTANTIATE_TEST_SUITE_P(Writers, CopiedReads, testing::ValuesIn(kWriters + kGzipWriters, std::end(kWriters)),
                         [](const testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });

}  // namespace
