// Reads through a read-ahead window (ReadAhead) held against the archive's own bytes: each read of
// a table of read sequences gives the bytes at its position, short only at the end, whether the
// window serves it or the bytes underneath do, for a plain archive and the same archive gzipped;
// and the host reads each sequence makes, so that a walk in order is seen to take one a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "services/archive_bytes.h"

namespace {

namespace fs = std::filesystem;
using sim::ReadAhead;

constexpr int64_t kWindow = ReadAhead::kWindow;
constexpr uint8_t kSentinel = 0xA5;

// Counts the reads that reach the bytes underneath.
class Counted : public sim::ArchiveBytes {
 public:
  explicit Counted(std::shared_ptr<sim::ArchiveBytes> bytes) : bytes_(std::move(bytes)) {}
  int64_t size() const override { return bytes_->size(); }
  int64_t read(uint8_t* buf, int64_t count, int64_t pos) override {
    ++reads;
    return bytes_->read(buf, count, pos);
  }
  int reads = 0;

 private:
  std::shared_ptr<sim::ArchiveBytes> bytes_;
};

// A read at pos, or at the archive's size plus pos where from_end.
struct Read {
  int64_t pos, count;
  bool from_end = false;
};

struct ReadsCase {
  const char* name;
  std::vector<Read> reads;
  int host_reads;  // of the plain archive
};
void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }

std::vector<Read> headers_in_order() {
  std::vector<Read> reads;
  for (int64_t at = 0; at + 512 <= kWindow; at += 1024) reads.push_back({at, 512});
  return reads;
}

const ReadsCase kReads[] = {
    {"HeadersInOrderTakeOneHostRead", headers_in_order(), 1},
    {"AReadPastTheWindowFarOnGoesUnderneath", {{0, 512}, {kWindow - 100, 200}}, 2},
    {"AReadJustPastTheLastOneTakesTheNextWindow", {{0, 512}, {kWindow - 100, 200}, {kWindow + 1000, 512}}, 3},
    // After a read far on, which goes underneath, one within kNear of its end takes a window and
    // one further off does not.
    {"AReadTheNearestPastTheLastTakesAWindow",
     {{0, 512}, {2 * kWindow, 100}, {2 * kWindow + 100 + ReadAhead::kNear, 100}, {2 * kWindow + 20000, 100}},
     3},
    {"AReadJustBeyondTheNearestGoesUnderneath",
     {{0, 512}, {2 * kWindow, 100}, {2 * kWindow + 101 + ReadAhead::kNear, 100}, {2 * kWindow + 20000, 100}},
     4},
    {"ABackwardReadGoesUnderneath", {{4096, 512}, {0, 512}, {512, 512}}, 3},
    {"AReadOfAWindowOrMoreGoesUnderneath", {{0, kWindow}, {kWindow, kWindow + 7}, {10, 512}}, 3},
    {"TheWindowServesAReadInsideItAfterOneFurtherOn", {{0, 512}, {40000, 512}, {20000, 512}}, 1},
    {"AReadAcrossTheEndIsShort", {{-300, 512, true}, {-100, 512, true}}, 2},
    {"ReadsPastTheEndGiveNothing", {{0, 512, true}, {10, 512, true}, {-1, 1, true}}, 3},
    {"AWindowCutByTheEndServesWhatIsLeft",
     {{-5000, 512, true}, {-4000, 512, true}, {-600, 600, true}, {-300, 300, true}},
     2},
    {"AReadInOrderAcrossTheEndIsShort", {{-4000, 512, true}, {-200, 512, true}}, 2},
};

// An archive of small members around one of 2 MiB, written by GNU tar; with its gzipped copy.
class ReadAheadReads : public testing::TestWithParam<ReadsCase> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    fs::path src = scratch_->dir / "src";
    fs::create_directories(src);
    std::string make = "cd '" + src.string() +
                       "' && for i in $(seq 1 80); do printf 'member %d\\n' $i > a$i; done && "
                       "head -c 2097152 /dev/urandom > big && "
                       "for i in $(seq 1 80); do printf 'later %d\\n' $i > z$i; done && "
                       "tar --format=gnu -cf ../a.tar a* big z* && gzip -k ../a.tar";
    ASSERT_EQ(std::system(make.c_str()), 0);
    bytes_ = new std::string(slurp(scratch_->dir / "a.tar"));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete scratch_;
  }
  // Every read of the case through a window over the file, each against the archive's bytes.
  static int reads_through(const fs::path& file) {
    auto counted = std::make_shared<Counted>(sim::open_archive(file.string()));
    ReadAhead ahead(counted);
    const std::string& want = *bytes_;
    EXPECT_EQ(ahead.size(), int64_t(want.size()));
    for (const Read& r : GetParam().reads) {
      int64_t pos = r.from_end ? int64_t(want.size()) + r.pos : r.pos;
      std::vector<uint8_t> buf(size_t(r.count) + 1, kSentinel);
      int64_t got = ahead.read(buf.data(), r.count, pos);
      int64_t expected = std::clamp<int64_t>(int64_t(want.size()) - pos, 0, r.count);
      EXPECT_EQ(got, expected) << "read of " << r.count << " at " << pos;
      if (got == expected && expected > 0)
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), want.substr(size_t(pos), size_t(got)))
            << "read of " << r.count << " at " << pos;
      EXPECT_EQ(buf[size_t(std::clamp<int64_t>(got, 0, r.count))], kSentinel) << "read of " << r.count << " at " << pos;
    }
    return counted->reads;
  }
  static Scratch* scratch_;
  static std::string* bytes_;
};
Scratch* ReadAheadReads::scratch_ = nullptr;
std::string* ReadAheadReads::bytes_ = nullptr;

TEST_P(ReadAheadReads, GiveTheArchivesBytes) {
  EXPECT_EQ(reads_through(scratch_->dir / "a.tar"), GetParam().host_reads);
}

TEST_P(ReadAheadReads, GiveTheBytesAGzippedArchiveDecodesTo) { reads_through(scratch_->dir / "a.tar.gz"); }

INSTANTIATE_TEST_SUITE_P(Sequences, ReadAheadReads, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ReadsCase>& i) { return std::string(i.param.name); });

// The window holds the bytes as they were when it was read; after drop() a read sees the file
// as it is.
TEST(ReadAhead, HoldsTheBytesReadUntilDropped) {
  Scratch s;
  fs::path file = s.dir / "a.tar";
  std::string make = "cd '" + s.dir.string() + "' && printf 'first\\n' > f && tar --format=ustar -cf a.tar f";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string before = slurp(file);
  ReadAhead ahead(sim::open_archive(file.string()));
  uint8_t block[513];
  block[512] = kSentinel;
  ASSERT_EQ(ahead.read(block, 512, 0), 512);
  // The same archive of a file of another content, written over the first in place.
  std::string again = "cd '" + s.dir.string() + "' && printf 'other\\n' > f && tar --format=ustar -cf b.tar f";
  ASSERT_EQ(std::system(again.c_str()), 0);
  std::string after = slurp(s.dir / "b.tar");
  ASSERT_NE(before.substr(512, 6), after.substr(512, 6));
  {
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out)
        .write(after.data(), std::streamsize(after.size()));
  }
  ASSERT_EQ(ahead.read(block, 512, 512), 512);
  EXPECT_EQ(std::string(block, block + 6), before.substr(512, 6));
  ahead.drop();
  ASSERT_EQ(ahead.read(block, 512, 512), 512);
  EXPECT_EQ(std::string(block, block + 6), after.substr(512, 6));
  EXPECT_EQ(block[512], kSentinel);
}

}  // namespace
