// The file-system protocol: the host's table, encoder, decoder and trace text, held against
// the bytes that the i386 builders and readers make and take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"

namespace {

using sim::Bytes;
namespace proto = sim::protocol;
using proto::Value;

// The tests read the byte just past a result area and expect this value there. A guest routine
// that writes beyond its area changes the byte, and the check on it fails.
constexpr uint8_t kSentinel = Sandbox::kSentinel;
constexpr int kDriverPid = 5;  // any pid but the VFS server's is a driver

// Each test makes its own guest, so addresses handed out by put and room, and anything a builder
// leaves in guest memory, stay within one test case.
struct Guest : Sandbox {
  explicit Guest(sim::MachineOptions options = {}) : Sandbox("fs_messages", 4, options) {}
  // Two words that a guest routine works on, both zero at the start. After a builder the first
  // holds the address of the message and the second its size; after a reader the second holds how
  // many bytes it has taken. The tests rely on these offsets, 0 and 4.
  uint32_t state() {
    uint32_t at = room(8);
    p.write32(at, 0);
    p.write32(at + 4, 0);
    return at;
  }
};

// Takes the characters alone, without a terminating NUL, as counted data needs; a string argument
// for a builder goes through text instead.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- the table ------------------------------------------------------------------------------

TEST(protocol_table, EveryNameIsServedOnTheSideThatServesIt) {
  // Sets, because "mount" and "open" are served on both sides with different layouts: a name must
  // be looked up together with its server, never alone.
  std::set<std::string> vfs, driver;
  for (const proto::Message& m : proto::messages())
    if (!m.is_reply) (m.server == proto::Server::vfs ? vfs : driver).insert(m.name);
  EXPECT_EQ(vfs, (std::set<std::string>{"register_fs", "mount", "open"}));
  EXPECT_EQ(driver, (std::set<std::string>{"mount", "open", "read", "write"}));
  // Looks up the opposite direction of each entry, so a request without a reply entry fails, and
  // so does a reply without a request entry.
  for (const proto::Message& m : proto::messages())
    EXPECT_NE(proto::find(m.name, m.server, !m.is_reply), nullptr) << m.name << " has no other half";
  // The VFS server's pid selects its own table side, where "read" does not exist, so the driver's
  // entry of that name must not be found.
  EXPECT_EQ(proto::find("read", proto::kVfsPid, false), nullptr);
  // Pid 7 is not the VFS server's, so the lookup by pid has to end at the same entry as the lookup
  // by the driver side. The pointers are compared, not the contents.
  EXPECT_EQ(proto::find("open", 7, false), proto::find("open", proto::Server::driver, false));
}

// --- the guest's builders against the host's encoder ----------------------------------------

// An argument of a guest builder: a word, or bytes placed in guest memory and passed by address.
struct Arg {
  // Passed as it is when placed is unset; otherwise ignored, since the address that put returns
  // takes its place.
  uint32_t word = 0;
  std::optional<Bytes> placed;
};
Arg w(uint32_t v) { return {v, std::nullopt}; }
// The size plus one takes in the terminating NUL that c_str guarantees, so the guest builder finds
// the end of the string: "/" is placed as two bytes.
Arg text(const std::string& s) { return {0, Bytes(s.c_str(), s.c_str() + s.size() + 1)}; }
Arg data(const std::string& s) { return {0, bytes_of(s)}; }

// One message described twice: as the arguments of a guest builder and as the values for the host
// encoder. Both must give the same bytes. The name, the server's pid and the direction together
// pick the layout.
struct BuildCase {
  const char* builder;
  // Without the state address, which the test itself puts in front.
  std::vector<Arg> args;
  const char* name;
  int server_pid;
  bool is_reply;
  std::vector<Value> values;
  // Counted by hand from the layout, so that an error shared by both encoders still shows. For
  // "register_fs" with "arcvol" it is a length word, seven characters with the NUL and a pid word:
  // 4 + 7 + 4 = 15.
  size_t wire_size;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.builder; }

// A new fixed layout in the protocol table needs a row here, or EveryFixedLayoutIsBuiltByTheGuest
// fails. The rows also feed the truncation test. A driver's "mount" carries a bare string with no
// length word, hence 7 bytes for "/dev/a". The builder of the driver's "open" reply takes two
// arguments for three fields: the closing zero is its own work.
const BuildCase kBuildCases[] = {
    {"build_register_fs", {text("arcvol"), w(7)}, "register_fs", 2, false, {Value::str("arcvol"), Value::num(7)}, 15},
    // A six-letter type, a six-character file and "/": lengths 7, 7 and 2, 28 bytes.
    {"build_vfs_mount",
     {text("arcvol"), text("/dev/a"), text("/")},
     "mount",
     2,
     false,
     {Value::str("arcvol"), Value::str("/dev/a"), Value::str("/")},
     28},
    {"build_vfs_open", {text("/mnt/a.txt")}, "open", 2, false, {Value::str("/mnt/a.txt")}, 15},
    {"build_vfs_mount_reply", {w(0)}, "mount", 2, true, {Value::num(0)}, 4},
    {"build_vfs_open_reply",
     {w(0), w(0x10000040), w(kDriverPid)},
     "open",
     2,
     true,
     {Value::num(0), Value::ptr(0x10000040), Value::num(kDriverPid)},
     12},
    {"build_driver_mount", {text("/dev/a")}, "mount", kDriverPid, false, {Value::str("/dev/a")}, 7},
    {"build_mount_reply", {w(0), w(0x10000100)}, "mount", kDriverPid, true, {Value::num(0), Value::ptr(0x10000100)}, 8},
    {"build_driver_open",
     {text("docs/a.txt"), w(0x10000100)},
     "open",
     kDriverPid,
     false,
     {Value::str("docs/a.txt"), Value::ptr(0x10000100)},
     19},
    // The driver's answer for a missing file: int 1, ptr null, int 0.
    {"build_open_reply", {w(1), w(0)}, "open", kDriverPid, true, {Value::num(1), Value::ptr(0), Value::num(0)}, 12},
    {"build_open_reply",
     {w(0), w(0x10000200)},
     "open",
     kDriverPid,
     true,
     {Value::num(0), Value::ptr(0x10000200), Value::num(0)},
     12},
    {"build_read",
     {w(0x10000200), w(10), w(1024)},
     "read",
     kDriverPid,
     false,
     {Value::ptr(0x10000200), Value::num(10), Value::num(1024)},
     12},
    // A read of size 0 is answered by the count alone.
    {"build_read_reply", {w(0), w(0)}, "read", kDriverPid, true, {Value::num(0), Value::ary({})}, 4},
    {"build_read_reply",
     {w(5), data("hello")},
     "read",
     kDriverPid,
     true,
     {Value::num(5), Value::ary(bytes_of("hello"))},
     9},
    {"build_write",
     {w(0x10000200), w(3), w(7), data("abc")},
     "write",
     kDriverPid,
     false,
     {Value::ptr(0x10000200), Value::num(3), Value::num(7), Value::ary(bytes_of("abc"))},
     15},
    {"build_write",
     {w(0x10000200), w(0), w(0), w(0)},
     "write",
     kDriverPid,
     false,
     {Value::ptr(0x10000200), Value::num(0), Value::num(0), Value::ary({})},
     12},
    {"build_write_reply", {w(3)}, "write", kDriverPid, true, {Value::num(3)}, 4},
};

class Build : public testing::TestWithParam<BuildCase> {};

TEST_P(Build, TheGuestBuildsTheBytesTheHostDescribes) {
  const BuildCase& c = GetParam();
  Guest g;
  uint32_t st = g.state();
  std::vector<uint32_t> args{st};
  // Placed bytes go into guest memory first and the builder gets their address; a null pointer for
  // an empty write is therefore passed as the plain word 0.
  for (const Arg& a : c.args) args.push_back(a.placed ? g.put(*a.placed) : a.word);
  g.call(c.builder, args);

  Bytes host = proto::encode(c.name, c.server_pid, c.is_reply, c.values);
  EXPECT_EQ(host.size(), c.wire_size);
  uint32_t size = g.p.read32(st + 4);
  // Stops the test on a wrong size, since the read of the message below uses the guest's own
  // figure as its length.
  ASSERT_EQ(size, host.size());
  ASSERT_NE(g.p.read32(st), 0u);
  EXPECT_EQ(g.p.read(g.p.read32(st), size), host);
  // The state is eight bytes long, so this is the first byte after it: the builder must not have
  // written there.
  EXPECT_EQ(g.p.read8(st + 8), kSentinel);

  // The way back: decoding the host's bytes has to return the values they were made from, with
  // nothing left over. As the guest's bytes were equal, this holds for them too.
  proto::Decoded d = proto::decode(c.name, c.server_pid, c.is_reply, host);
  ASSERT_TRUE(d.complete()) << d.error;
  EXPECT_EQ(d.trailing, 0u);
  // Must hold before the loop, which indexes both lists by the same number.
  ASSERT_EQ(d.values.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(d.values[i].word, c.values[i].word) << "field " << i;
    EXPECT_EQ(d.values[i].bytes, c.values[i].bytes) << "field " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(protocol_messages, Build, testing::ValuesIn(kBuildCases),
                         [](const testing::TestParamInfo<BuildCase>& i) {
                           // The index keeps the test names distinct, because several builders
                           // have more than one row.
                           return std::string(i.param.builder) + "_" + std::to_string(i.index);
                         });

TEST(protocol_table, EveryFixedLayoutIsBuiltByTheGuest) {
  // Holds addresses of table entries. This works because find returns a pointer into the same
  // table that messages() gives, so an entry can be recognised by its address below.
  std::set<const proto::Message*> built;
  for (const BuildCase& c : kBuildCases) built.insert(proto::find(c.name, c.server_pid, c.is_reply));
  for (const proto::Message& m : proto::messages())
    if (m.layout_fixed) {
      // Replies and requests are separate entries, so having built a message's request does not
      // cover its reply.
      EXPECT_TRUE(built.count(&m)) << m.name << (m.is_reply ? " reply" : " request");
    }
}

TEST(protocol_layout, TheMountRequestToTheVfsCarriesItsLengthsWhereTheyBelong) {
  Bytes b = proto::encode("mount", proto::kVfsPid, false,
                          {Value::str("arcvol"), Value::str("/dev/a"), Value::str("/")});
  // An assertion that ends the test, because the slices below reach up to byte 28.
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{7, 0, 0, 0}));
  // The first string takes bytes 4 to 10, NUL included, so the second length starts at 11,
  // unaligned: the strings are not padded to a word boundary.
  EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 15), (Bytes{7, 0, 0, 0}));
  // The second string fills bytes 15 to 21. The third length is at 22 and counts "/" and its NUL,
  // which end the message at byte 28.
  EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 28), (Bytes{2, 0, 0, 0, '/', 0}));
}

// --- the guest's readers against the host's encoder -----------------------------------------

TEST(protocol_readers, AVfsOpenReplyGivesItsThreeFields) {
  Guest g;
  uint32_t msg = g.put(
      proto::encode("open", proto::kVfsPid, true, {Value::num(0), Value::ptr(0x10000040), Value::num(kDriverPid)}));
  // The state starts at zero, so the reader begins at the front of the message; out has room for
  // exactly the three words.
  uint32_t st = g.state(), out = g.room(12);
  g.call("read_vfs_open_reply", {msg, st, out});
  EXPECT_EQ(g.p.read32(out), 0u);
  EXPECT_EQ(g.p.read32(out + 4), 0x10000040u);
  EXPECT_EQ(g.p.read32(out + 8), static_cast<uint32_t>(kDriverPid));
  EXPECT_EQ(g.p.read8(out + 12), kSentinel);
  // The reader must have moved past all three words, or a further read from the same state would
  // start in the wrong place.
  EXPECT_EQ(g.p.read32(st + 4), 12u);
}

TEST(protocol_readers, ATransferRequestGivesHandleSizeAndPos) {
  Guest g;
  uint32_t msg = g.put(
      proto::encode("read", kDriverPid, false, {Value::ptr(0x10000200), Value::num(10), Value::num(1024)}));
  uint32_t st = g.state(), out = g.room(12);
  g.call("read_transfer_request", {msg, st, out});
  // Compares the three little-endian words and the byte behind them in one go: 0x10000200 is 00 02
  // 00 10, then 10, then 1024, which is 0x400 and so 00 04 00 00.
  EXPECT_EQ(g.p.read(out, 13), (Bytes{0x00, 0x02, 0x00, 0x10, 10, 0, 0, 0, 0, 4, 0, 0, kSentinel}));
  EXPECT_EQ(g.p.read32(st + 4), 12u);
}

// A reader of a count and the bytes it announces: where the bytes are (0 for none) and how
// far the reader got. A count that is not positive is never used as a size.
struct BytesCase {
  const char* reader;
  std::vector<Value> head;  // the fields before the bytes
  std::string bytes;
  // Whether the reader should return an address; the row with count -3 has bytes in the message
  // and still expects none.
  bool has_bytes;
  // Head and bytes together for a positive count, as in 4 + 5 = 9 or 12 + 3 = 15; the head alone
  // otherwise.
  uint32_t consumed;
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.reader << " " << c.bytes.size(); }

class CountedBytes : public testing::TestWithParam<BytesCase> {};

TEST_P(CountedBytes, PointIntoTheMessageOnlyForAPositiveCount) {
  const BytesCase& c = GetParam();
  Guest g;
  // Built by hand: a negative count is not something the host encoder would send.
  Bytes wire;
  // Writes the words low byte first, as an i386 guest reads them: -3 becomes fd ff ff ff.
  for (const Value& v : c.head)
    for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(v.word >> (8 * i)));
  // Taken before the bytes are added, so it is their offset within the message.
  size_t head = wire.size();
  wire.insert(wire.end(), c.bytes.begin(), c.bytes.end());
  uint32_t msg = g.put(wire);
  uint32_t st = g.state(), out = g.room(12);
  uint32_t at = g.call(c.reader, {msg, st, out});
  // The reader returns an address inside the message itself, not a copy, so the bytes are usable
  // only as long as the message is.
  EXPECT_EQ(at, c.has_bytes ? msg + static_cast<uint32_t>(head) : 0u);
  EXPECT_EQ(g.p.read32(st + 4), c.consumed);
}

// In the write rows the count is the second of three head words, and the bytes start after the
// third. A bad count there must still leave the reader after the whole head, at 12.
INSTANTIATE_TEST_SUITE_P(
    protocol_readers, CountedBytes,
    testing::Values(BytesCase{"read_read_reply", {Value::num(5)}, "hello", true, 9},
                    BytesCase{"read_read_reply", {Value::num(0)}, "", false, 4},
                    BytesCase{"read_read_reply", {Value::num(-3)}, "abc", false, 4},
                    BytesCase{"read_write_data", {Value::ptr(1), Value::num(3), Value::num(0)}, "abc", true, 15},
                    BytesCase{"read_write_data", {Value::ptr(1), Value::num(0), Value::num(0)}, "", false, 12},
                    BytesCase{"read_write_data", {Value::ptr(1), Value::num(-1), Value::num(0)}, "x", false, 12}));

// A driver's "open" request: the path counts only when its declared bytes end in the
// terminator, so a lookup with it cannot run past them.
struct OpenRequestCase {
  const char* what;
  Bytes wire;
  bool ok;
  // Where the reader stops: 4 + 6 + 4 = 14 for the proper request, after the string when its
  // terminator is missing, after the length word when the length itself is refused.
  uint32_t consumed;
};

void PrintTo(const OpenRequestCase& c, std::ostream* os) { *os << c.what; }

class OpenRequest : public testing::TestWithParam<OpenRequestCase> {};

TEST_P(OpenRequest, GivesThePathOnlyWhenItIsAStringWithinItsLength) {
  const OpenRequestCase& c = GetParam();
  Guest g;
  uint32_t msg = g.put(c.wire);
  uint32_t st = g.state(), out = g.room(8);
  EXPECT_EQ(static_cast<int32_t>(g.call("read_open_request", {msg, st, out})), c.ok ? 0 : -1);
  // The path is pointed to in place, just after its length word. On refusal both result words are
  // 0, so a caller that uses them anyway finds no stale address.
  EXPECT_EQ(g.p.read32(out), c.ok ? msg + 4 : 0u);
  EXPECT_EQ(g.p.read32(out + 4), c.ok ? 0x10000100u : 0u);
  EXPECT_EQ(g.p.read8(out + 8), kSentinel);
  EXPECT_EQ(g.p.read32(st + 4), c.consumed);
}

// In the second row the three declared bytes are "abc" and the next byte, the low one of the
// pointer, happens to be 0. A reader that searched beyond the length would find a terminator there
// and wrongly accept the path. The last row's length is -2, which must not be taken as a huge
// unsigned size.
INSTANTIATE_TEST_SUITE_P(
    protocol_readers, OpenRequest,
    testing::Values(
        OpenRequestCase{"a proper request",
                        proto::encode("open", kDriverPid, false, {Value::str("a.txt"), Value::ptr(0x10000100)}), true,
                        14},
        OpenRequestCase{"no terminator within the length", {3, 0, 0, 0, 'a', 'b', 'c', 0, 1, 0, 0x10}, false, 7},
        OpenRequestCase{"a zero length", {0, 0, 0, 0, 0, 1, 0, 0x10}, false, 4},
        OpenRequestCase{"a negative length", {0xfe, 0xff, 0xff, 0xff, 'a', 0, 0, 1, 0, 0x10}, false, 4}),
    [](const testing::TestParamInfo<OpenRequestCase>& i) { return "case" + std::to_string(i.index); });

// --- the host decoder at the edges ----------------------------------------------------------

struct DecodeCase {
  const char* what;
  const char* name;
  int server_pid;
  bool is_reply;
  Bytes wire;
  size_t fields;      // how many fields were decoded
  std::string error;  // "" when complete
  // Bytes left after the last field of a complete message; it stays 0 where decoding stopped at an
  // error, even with bytes unread.
  size_t trailing;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class HostDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(HostDecode, StopsAtTheFirstFieldTheBytesDoNotHold) {
  const DecodeCase& c = GetParam();
  proto::Decoded d = proto::decode(c.name, c.server_pid, c.is_reply, c.wire);
  EXPECT_EQ(d.values.size(), c.fields);
  EXPECT_EQ(d.error, c.error);
  EXPECT_EQ(d.trailing, c.trailing);
  EXPECT_LE(d.consumed, c.wire.size());
}

// For a string, the error counts its length word on both sides: "4 + 7 bytes, 6 left" measures
// from the start of that word. For counted data the count is already a decoded field, so fields is
// 1 and only the data bytes are compared. A negative count is malformed, not truncated: more bytes
// could not mend it.
INSTANTIATE_TEST_SUITE_P(
    protocol_decode, HostDecode,
    testing::Values(
        DecodeCase{"empty", "mount", 2, true, {}, 0, "truncated: error needs 4 bytes, 0 left", 0},
        DecodeCase{"string shorter than its length",
                   "open",
                   2,
                   false,
                   {7, 0, 0, 0, '/', 'a'},
                   0,
                   "truncated: path needs 4 + 7 bytes, 6 left",
                   0},
        DecodeCase{
            "negative string length", "open", 2, false, {0xff, 0xff, 0xff, 0xff}, 0, "malformed: path count -1", 0},
        DecodeCase{"negative read count",
                   "read",
                   kDriverPid,
                   true,
                   {0xfb, 0xff, 0xff, 0xff, 1, 2},
                   1,
                   "malformed: data count -5",
                   0},
        DecodeCase{"read count past the end",
                   "read",
                   kDriverPid,
                   true,
                   {4, 0, 0, 0, 1, 2},
                   1,
                   "truncated: data needs 4 bytes, 2 left",
                   0},
        DecodeCase{"bare string without NUL",
                   "mount",
                   kDriverPid,
                   false,
                   {'/', 'd'},
                   0,
                   "truncated: file has no NUL in the 2 bytes left",
                   0},
        DecodeCase{"bytes after the fields", "write", kDriverPid, true, {3, 0, 0, 0, 9, 9}, 1, "", 2}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return "case" + std::to_string(i.index); });

// Every cut of every complete message decodes as truncated, never past the bytes it got.
TEST(protocol_decode, EveryPrefixOfAMessageIsTruncated) {
  for (const BuildCase& c : kBuildCases) {
    Bytes whole = proto::encode(c.name, c.server_pid, c.is_reply, c.values);
    // Starts at 0, the empty message, and stops one byte short of the whole.
    for (size_t n = 0; n < whole.size(); ++n) {
      Bytes cut(whole.begin(), whole.begin() + n);
      proto::Decoded d = proto::decode(c.name, c.server_pid, c.is_reply, cut);
      // A read reply or write request cut after its count still holds all fields when the
      // count is 0; every other cut misses something.
      if (d.complete()) {
        EXPECT_EQ(d.consumed, n) << c.builder << " cut at " << n;
        continue;
      }
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. An error of the malformed kind fails here: a cut removes bytes but changes none.
      EXPECT_EQ(d.error.rfind("truncated: ", 0), 0u) << c.builder << " cut at " << n << ": " << d.error;
      EXPECT_LE(d.consumed, n);
    }
  }
}

TEST(protocol_encode, RefusesValuesThatDoNotFitTheFields) {
  // Too few values, then a number where the path string belongs.
  EXPECT_THROW(proto::encode("open", 2, false, {}), std::invalid_argument);
  EXPECT_THROW(proto::encode("open", 2, false, {Value::num(1)}), std::invalid_argument);
  // The count says 3 but the array holds 2 bytes; sent like this, the receiver would wait for a
  // byte that is not there.
  EXPECT_THROW(proto::encode("read", kDriverPid, true, {Value::num(3), Value::ary(bytes_of("ab"))}),
               std::invalid_argument);
  EXPECT_THROW(proto::encode("mount", kDriverPid, false, {Value::ary(bytes_of("ab"))}), std::invalid_argument);
  // A bare string ends at its only NUL: one inside it is refused rather than sent cut short.
  EXPECT_THAT([] { proto::encode("mount", kDriverPid, false, {Value::str(std::string_view("a\0b", 3))}); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("file must end in its only NUL")));
  // The table does have an entry for this reply, as the table test demands for each request; what
  // is refused is encoding it. The next line differs: the VFS side has no "read" at all.
  EXPECT_THROW(proto::encode("register_fs", 2, true, {}), std::invalid_argument);
  EXPECT_THROW(proto::encode("read", 2, false, {}), std::invalid_argument);
}

// --- trace text -----------------------------------------------------------------------------

struct DescribeCase {
  const char* name;
  int server_pid;
  bool is_reply;
  Bytes wire;
  std::string text;
};

void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.text; }

class Describe : public testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, NamesEveryFieldWithItsValue) {
  const DescribeCase& c = GetParam();
  EXPECT_EQ(proto::describe(c.name, c.server_pid, c.is_reply, c.wire), c.text);
}

// Fields decoded before an error are still printed, as in "count=-1 malformed: data count -1". In
// a counted string just the last byte is the terminator, so an earlier NUL shows as \x00. A reply
// without a readable layout is given as raw bytes after "unread:", while a name that the server
// does not serve gives an empty text.
INSTANTIATE_TEST_SUITE_P(
    protocol_trace, Describe,
    testing::Values(
        DescribeCase{"mount", 2, false,
                     proto::encode("mount", 2, false, {Value::str("arcvol"), Value::str("/dev/a"), Value::str("/")}),
                     "type=\"arcvol\" file=\"/dev/a\" path=\"/\""},
        DescribeCase{"register_fs", 2, false,
                     proto::encode("register_fs", 2, false, {Value::str("arcvol"), Value::num(3)}),
                     "name=\"arcvol\" pid=3"},
        DescribeCase{"open", kDriverPid, true, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "error=1 handle=null reserved=0"},
        DescribeCase{"open", 2, true, {0, 0, 0, 0, 0x40, 0, 0, 0x10, 5, 0, 0, 0}, "error=0 handle=0x10000040 pid=5"},
        DescribeCase{"mount", kDriverPid, false, {'/', 'd', 'e', 'v', '/', 'h', 'd', 0}, "file=\"/dev/hd\""},
        DescribeCase{
            "read", kDriverPid, true, {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, "count=5 data=<5 bytes: 68 65 6c 6c 6f>"},
        DescribeCase{"read", kDriverPid, true, {0, 0, 0, 0}, "count=0 data=<0 bytes>"},
        DescribeCase{"read", kDriverPid, true, {0xff, 0xff, 0xff, 0xff}, "count=-1 malformed: data count -1"},
        DescribeCase{"open", 2, false, {7, 0, 0, 0, '/', 'a'}, "truncated: path needs 4 + 7 bytes, 6 left"},
        DescribeCase{"open", 2, false, {2, 0, 0, 0, 'a', 'b'}, "path=\"ab\" (unterminated)"},
        DescribeCase{"open", 2, false, {3, 0, 0, 0, '"', 0x01, 0}, "path=\"\\\"\\x01\""},
        DescribeCase{"open", 2, false, {3, 0, 0, 0, 'a', 0, 0}, "path=\"a\\x00\""},
        DescribeCase{"write", kDriverPid, true, {3, 0, 0, 0, 9}, "count=3 trailing=1"},
        DescribeCase{"register_fs", 2, true, {0, 0, 0, 0}, "unread: 00 00 00 00"},
        DescribeCase{"ping", 2, false, {1, 2, 3}, ""}, DescribeCase{"read", 2, false, {1, 2, 3}, ""}),
    [](const testing::TestParamInfo<DescribeCase>& i) { return "case" + std::to_string(i.index); });

// A VFS stand-in built on the host's protocol, answering a guest's "open" the way a client
// would send it, with the trace on and every message described.
class VfsStandIn : public sim::NativeService {
 public:
  std::string path_seen;
  void on_call(sim::Machine&, std::shared_ptr<sim::Call> call) override {
    proto::Decoded d = proto::decode(call->name(), proto::kVfsPid, false, call->request());
    // A request that does not decode leaves its error here in angle brackets, so the comparison in
    // the test fails with the reason in view. The text comes without the terminating NUL.
    path_seen = d.complete() ? d.text("path") : "<" + d.error + ">";
    // The same values as in the "open" reply of the build cases; the trace line and the guest's
    // result words are both checked against them.
    call->reply(
        proto::encode("open", proto::kVfsPid, true, {Value::num(0), Value::ptr(0x10000040), Value::num(kDriverPid)}));
  }
};

TEST(protocol_trace, TheMachineTraceNamesTheFieldsOfARealExchange) {
  sim::MachineOptions options;
  // Set before the guest is made, because the machine takes its options at construction.
  options.trace = true;
  Guest g(options);
  std::vector<std::string> lines;
  // Captures lines by reference, so what the machine traces during the call can be searched
  // afterwards.
  g.m.trace_sink = [&](const std::string& line) { lines.push_back(line); };
  g.m.describe_message = proto::describe;
  VfsStandIn vfs;
  // Registered by address under the VFS server's pid, so the object has to live through the
  // guest's call, and registration has to come before it.
  g.m.add_native(proto::kVfsPid, &vfs);

  uint32_t path = g.put_string("/mnt/a.txt");
  uint32_t out = g.room(12);
  ASSERT_EQ(g.call("open_through_vfs", {path, out}), 0u);
  EXPECT_EQ(vfs.path_seen, "/mnt/a.txt");
  EXPECT_EQ(g.p.read(out, 13), (Bytes{0, 0, 0, 0, 0x40, 0, 0, 0x10, kDriverPid, 0, 0, 0, kSentinel}));
  // Both messages of the exchange must have been given back by the time the call returns.
  EXPECT_TRUE(g.m.unreleased_buffers().empty());

  // Looks for a part of a line, so the test does not depend on what else the trace puts around the
  // size and the fields.
  auto traced = [&](const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  // The size is the length word, ten characters and the NUL: 4 + 10 + 1 = 15. On failure the whole
  // trace is printed.
  EXPECT_TRUE(traced("15 bytes: path=\"/mnt/a.txt\"")) << testing::PrintToString(lines);
  EXPECT_TRUE(traced("12 bytes: error=0 handle=0x10000040 pid=5")) << testing::PrintToString(lines);
}

}  // namespace
