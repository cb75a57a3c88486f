// The string and number-to-text routines and the tokenizer, run as i386 code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using sim::Bytes;

// A buffer test puts its data in a fresh Guest, calls a routine by name and compares guest memory
// with an expected byte list that ends in this value. A write one byte past the buffer therefore
// changes a byte that the comparison covers.
constexpr uint8_t kSentinel = Sandbox::kSentinel;

// One process of the "strings" image; every buffer it is handed has sentinels around it.
struct Guest : Sandbox {
  Guest() : Sandbox("strings", 8) {}
  Bytes read(uint32_t at, size_t n) { return p.read(at, static_cast<uint32_t>(n)); }
};

// The result has no terminator. Tests that expect one in guest memory push a 0 themselves, and
// put(bytes_of(...)) places text whose next byte is already a sentinel.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- memcpy and memset ---------------------------------------------------------------------

class Memcpy : public testing::TestWithParam<uint32_t> {};

TEST_P(Memcpy, CopiesExactlyLenBytesAndReturnsDest) {
  uint32_t len = GetParam();
  Guest g;
  const std::string src = "abcdefgh";
  uint32_t s = g.put(bytes_of(src));
  uint32_t d = g.room(src.size());
  EXPECT_EQ(g.call("memcpy", {d, s, len}), d);
  // For len 5 this is "abcde" followed by four sentinels, nine bytes in all; for len 0 it is nine
  // sentinels, so even a single store fails. The lengths must stay within the eight source bytes,
  // because substr cuts a larger len short without notice.
  Bytes want = bytes_of(src.substr(0, len));
  want.resize(src.size() + 1, kSentinel);  // nothing past len, and the sentinel after the buffer
  EXPECT_EQ(g.read(d, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(string_lengths, Memcpy, testing::Values(0u, 1u, 5u, 8u));

TEST(string_memcpy, CopiesUpwardWithoutLookingForOverlap) {
  Guest g;
  uint32_t b = g.put(bytes_of("abcde"));
  // The destination starts one byte above the source, where the order of the copy shows. A copy
  // from the top down, or one that loads all four bytes before it stores, would leave "aabcd"
  // instead.
  g.call("memcpy", {b + 1, b, 4});
  // Each byte is read after the previous store, so the first byte runs through.
  EXPECT_EQ(g.read(b, 6), (Bytes{'a', 'a', 'a', 'a', 'a', kSentinel}));
}

// Copies within one buffer, apart and overlapping either way, short and long enough for the
// processor's fast string paths: the bytes the byte loop leaves, which the host works out here,
// and not one byte past them.
struct CopyCase {
  uint32_t from, to, len;  // offsets in a 9000-byte buffer of distinct-looking bytes
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.len << " bytes " << c.from << " -> " << c.to; }

class CopyLikeTheByteLoop : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyLikeTheByteLoop, MemcpyLeavesTheBytesOfTheLoop) {
  const CopyCase& c = GetParam();
  Guest g;
  Bytes buf(9000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 7 + (i >> 8));
  uint32_t b = g.put(buf);
  EXPECT_EQ(g.call("memcpy", {b + c.to, b + c.from, c.len}), b + c.to);
  for (uint32_t i = 0; i < c.len; ++i) buf[c.to + i] = buf[c.from + i];
  buf.push_back(kSentinel);
  EXPECT_EQ(g.read(b, buf.size()), buf);
}

TEST_P(CopyLikeTheByteLoop, MemsetFillsTheBytesOfTheLoop) {
  const CopyCase& c = GetParam();
  Guest g;
  Bytes buf(9000, 0x11);
  uint32_t b = g.put(buf);
  EXPECT_EQ(g.call("memset", {b + c.to, 0x3C7 + c.from, c.len}), b + c.to);
  std::fill_n(buf.begin() + c.to, c.len, uint8_t(0xC7 + c.from));
  buf.push_back(kSentinel);
  EXPECT_EQ(g.read(b, buf.size()), buf);
}

INSTANTIATE_TEST_SUITE_P(Overlaps, CopyLikeTheByteLoop,
                         testing::Values(CopyCase{0, 100, 0}, CopyCase{0, 100, 1}, CopyCase{3, 200, 17},
                                         CopyCase{0, 4000, 4000}, CopyCase{1, 4003, 4097},  // apart
                                         CopyCase{10, 10, 50}, CopyCase{10, 10, 4000},      // onto itself
                                         CopyCase{100, 101, 1},
                                         CopyCase{100, 101, 37},  // one byte up: the first runs through
                                         CopyCase{100, 103, 64}, CopyCase{100, 104, 65},  // a word and less up
                                         CopyCase{100, 163, 300},
                                         CopyCase{100, 164, 300},  // just under and at 64 bytes up
                                         CopyCase{0, 1, 8000}, CopyCase{0, 65, 8000}, CopyCase{0, 4096, 4904},
                                         CopyCase{101, 100, 37}, CopyCase{164, 100, 300},  // down, overlapping
                                         CopyCase{1, 0, 8999},
                                         // 1 to 31 bytes past within a page's offsets: in words
                                         // from 4 bytes on, overlapping or apart, at any alignment
                                         CopyCase{0, 3, 8000}, CopyCase{0, 4, 8000}, CopyCase{2, 9, 37},
                                         CopyCase{1, 32, 8000}, CopyCase{0, 31, 8000}, CopyCase{5, 4102, 4001},
                                         CopyCase{0, 4097, 4903}, CopyCase{0, 4127, 4873}, CopyCase{0, 4128, 4872}));

// val is the whole 32-bit argument and stored the byte expected in memory, so a row can carry high
// bits that must be ignored: 0x141 stores 0x41.
struct MemsetCase {
  uint32_t val;
  uint32_t len;
  uint8_t stored;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// MemsetCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const MemsetCase& c, std::ostream* os) { *os << "memset " << c.val << " x" << c.len; }

class Memset : public testing::TestWithParam<MemsetCase> {};

TEST_P(Memset, StoresTheLowByteIntoLenBytesAndReturnsDest) {
  const MemsetCase& c = GetParam();
  Guest g;
  uint32_t d = g.room(8);
  EXPECT_EQ(g.call("memset", {d, c.val, c.len}), d);
  // The parentheses matter: they ask for len copies of stored, while braces would mean a list of
  // two bytes. For {0x141, 3, 0x41} the result is three 0x41 bytes, which the resize fills up to
  // nine with six sentinels.
  Bytes want(c.len, c.stored);
  want.resize(9, kSentinel);
  EXPECT_EQ(g.read(d, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(string_values, Memset,
                         testing::Values(MemsetCase{0x41, 0, 0}, MemsetCase{0x141, 3, 0x41}, MemsetCase{0, 8, 0},
                                         MemsetCase{0xFFFFFFFF, 2, 0xFF}, MemsetCase{0x12345680, 1, 0x80}));

// --- strcmp and strlen ---------------------------------------------------------------------

struct CompareCase {
  std::string s1, s2;
  int32_t want;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.s1) << " vs " << testing::PrintToString(c.s2);
}

class Strcmp : public testing::TestWithParam<CompareCase> {};

TEST_P(Strcmp, SubtractsTheFirstUnequalBytesAsSignedValues) {
  const CompareCase& c = GetParam();
  Guest g;
  uint32_t a = g.put_string(c.s1), b = g.put_string(c.s2);
  // The guest's result is an unsigned word on the host side; the cast turns 0xFFFFFF9F into -97 so
  // that it can be compared with a negative want.
  EXPECT_EQ(static_cast<int32_t>(g.call("strcmp", {a, b})), c.want);
}

// The terminator takes part as a 0: "ab" against "abc" gives 0 - 99 = -99. "\x80" against "\x7f"
// gives -128 - 127 = -255, which does not fit in a byte, so the bytes must be widened with their
// sign before they are subtracted.
INSTANTIATE_TEST_SUITE_P(string_pairs, Strcmp,
                         testing::Values(CompareCase{"abc", "abc", 0}, CompareCase{"", "", 0},
                                         CompareCase{"abc", "abd", -1}, CompareCase{"b", "a", 1},
                                         CompareCase{"", "a", -97}, CompareCase{"a", "", 97},
                                         // From 0x80 up a byte is negative, below the terminator and all of ASCII.
                                         CompareCase{"", "\x80", 128}, CompareCase{"ab", "ab\xff", 1},
                                         CompareCase{"ab", "abc", -99}, CompareCase{"\x80", "\x7f", -255},
                                         CompareCase{"\x7f", "\x80", 255}, CompareCase{"\xff", "\x80", 127},
                                         CompareCase{"x\x80y", "x\x80z", -1}));

struct LengthCase {
  std::string s;
  uint32_t want;
};

// Prints the expected length and not the text, which for the last row would put 1000 letters into
// the test's output.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << "length " << c.want; }

class Strlen : public testing::TestWithParam<LengthCase> {};

TEST_P(Strlen, CountsTheBytesBeforeTheTerminator) {
  const LengthCase& c = GetParam();
  Guest g;
  EXPECT_EQ(g.call("strlen", {g.put_string(c.s)}), c.want);
}

// The row "\x80\xff" shows that bytes with the top bit set are counted like others, and 1000 is
// too large for a count kept in one byte.
INSTANTIATE_TEST_SUITE_P(string_strings, Strlen,
                         testing::Values(LengthCase{"", 0}, LengthCase{"a", 1}, LengthCase{"\x80\xff", 2},
                                         LengthCase{std::string(1000, 'q'), 1000}));

// --- strcpy and strrev ---------------------------------------------------------------------

class Strcpy : public testing::TestWithParam<std::string> {};

TEST_P(Strcpy, CopiesTheStringAndItsTerminatorOnly) {
  const std::string& src = GetParam();
  Guest g;
  uint32_t s = g.put_string(src);
  // The room is exactly the text and its terminator, so the next byte is a sentinel and a copy
  // that runs one byte on is seen.
  uint32_t d = g.room(src.size() + 1);
  EXPECT_EQ(g.call("strcpy", {d, s}), d);
  Bytes want = bytes_of(src);
  want.push_back(0);
  // Taken after the terminator is added but before the sentinel, so it describes the source string
  // alone and can show that the copy left it unchanged.
  Bytes source = want;
  want.push_back(kSentinel);
  EXPECT_EQ(g.read(d, want.size()), want);
  EXPECT_EQ(g.read(s, source.size()), source);
}

INSTANTIATE_TEST_SUITE_P(string_strings, Strcpy, testing::Values("", "a", "abc", std::string(200, 'z')));

struct RevCase {
  std::string in, out;
};

void PrintTo(const RevCase& c, std::ostream* os) { *os << testing::PrintToString(c.in); }

class Strrev : public testing::TestWithParam<RevCase> {};

TEST_P(Strrev, ReversesInPlaceAndReturnsTheString) {
  const RevCase& c = GetParam();
  Guest g;
  uint32_t s = g.put_string(c.in);
  EXPECT_EQ(g.call("strrev", {s}), s);
  // The terminator must stay behind the text. Swapping it along with the letters would put a 0
  // first and turn "abc" into an empty string.
  Bytes want = bytes_of(c.out);
  want.push_back(0);
  want.push_back(kSentinel);
  EXPECT_EQ(g.read(s, want.size()), want);
}

// Odd lengths leave a middle byte in place and even ones swap all of theirs. For the empty string
// the index of the last letter would be -1, so there must be no swap at all.
INSTANTIATE_TEST_SUITE_P(string_strings, Strrev,
                         testing::Values(RevCase{"abc", "cba"}, RevCase{"", ""}, RevCase{"a", "a"}, RevCase{"ab", "ba"},
                                         RevCase{"abcd", "dcba"}));

// --- number to text ------------------------------------------------------------------------

struct NumberCase {
  uint32_t n;
  std::string text;
};

// The converters' whole room: the text, its terminator, and the bytes the caller gave beyond.
void expect_text(Guest& g, uint32_t at, const std::string& text, size_t room) {
  Bytes want = bytes_of(text);
  want.push_back(0);
  // The bytes behind the terminator must still be sentinels, so a converter may not use spare room
  // as scratch space. "-100" in 12 bytes gives four characters, a 0 and eight sentinels, the last
  // of them outside the room.
  want.resize(room + 1, kSentinel);
  EXPECT_EQ(g.read(at, want.size()), want) << text;
}

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class IntToAscii : public testing::TestWithParam<NumberCase> {};

TEST_P(IntToAscii, WritesDecimalTextWithinTwelveBytes) {
  const NumberCase& c = GetParam();
  Guest g;
  // Twelve bytes are just enough for the longest result: "-2147483648" has eleven characters, and
  // the terminator takes the last byte.
  uint32_t s = g.room(12);
  g.call("int_to_ascii", {c.n, s});
  expect_text(g, s, c.text, 12);
}

// Zero needs its one digit although a loop that divides until nothing is left would give none.
// 0x80000000 has no positive counterpart in 32 signed bits, so negating it first gives the same
// value back. The casts are needed because a negative constant may not narrow to uint32_t inside
// braces.
INSTANTIATE_TEST_SUITE_P(string_values, IntToAscii,
                         testing::Values(NumberCase{0, "0"}, NumberCase{5, "5"},
                                         NumberCase{static_cast<uint32_t>(-5), "-5"}, NumberCase{10, "10"},
                                         NumberCase{static_cast<uint32_t>(-100), "-100"},
                                         NumberCase{1000000000, "1000000000"}, NumberCase{2147483647, "2147483647"},
                                         NumberCase{0x80000000u, "-2147483648"}));

class HexToAscii : public testing::TestWithParam<NumberCase> {};

TEST_P(HexToAscii, WritesZeroXAndDigitsWithoutLeadingZerosWithinElevenBytes) {
  const NumberCase& c = GetParam();
  Guest g;
  // "0x" and eight digits make ten characters, and the terminator is the eleventh byte.
  uint32_t s = g.room(11);
  g.call("hex_to_ascii", {c.n, s});
  expect_text(g, s, c.text, 11);
}

// Only leading zeros are dropped: 16 keeps its last one and 256 its last two. The top bit is a
// plain digit bit here, so 0xFFFFFFFF gives eight f digits and no sign.
INSTANTIATE_TEST_SUITE_P(string_values, HexToAscii,
                         testing::Values(NumberCase{0, "0x0"}, NumberCase{10, "0xa"}, NumberCase{16, "0x10"},
                                         NumberCase{255, "0xff"}, NumberCase{256, "0x100"},
                                         NumberCase{0x80000000u, "0x80000000"}, NumberCase{0x0BADF00D, "0xbadf00d"},
                                         NumberCase{0xFFFFFFFFu, "0xffffffff"}));

// --- append and backspace ------------------------------------------------------------------

struct EditCase {
  std::string in;
  char c;
  Bytes room_after;  // the whole buffer after the edit (for append, with its spare byte)
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << testing::PrintToString(c.in) << " " << int(c.c); }

class Append : public testing::TestWithParam<EditCase> {};

TEST_P(Append, StoresTheByteAndANewTerminatorInTheSpareByte) {
  const EditCase& c = GetParam();
  Guest g;
  uint32_t s = g.put_string(c.in);  // the spare byte after the terminator holds a sentinel
  // The inner cast drops the sign first. Where char is signed, '\x80' converted directly would
  // reach the guest as 0xFFFFFF80 and not as 0x80.
  g.call("append", {s, static_cast<uint32_t>(static_cast<uint8_t>(c.c))});
  // The text grows into the first sentinel, so a second one has to follow. "ab" starts as a, b, 0
  // and two sentinels, and after '!' it is a, b, !, 0 and one sentinel.
  Bytes want = c.room_after;
  want.push_back(kSentinel);
  EXPECT_EQ(g.read(s, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(string_edits, Append,
                         testing::Values(EditCase{"ab", '!', {'a', 'b', '!', 0}}, EditCase{"", 'x', {'x', 0}},
                                         EditCase{"a", '\x80', {'a', 0x80, 0}},
                                         // A zero byte leaves the string as it was.
                                         EditCase{"ab", 0, {'a', 'b', 0, 0}}));

class Backspace : public testing::TestWithParam<EditCase> {};

TEST_P(Backspace, DropsTheLastByteOfANonEmptyString) {
  const EditCase& c = GetParam();
  Guest g;
  uint32_t s = g.put_string(c.in);
  g.call("backspace", {s});
  // From the byte in front of the string, which an empty string must not lead it to write.
  Bytes want{kSentinel};
  want.insert(want.end(), c.room_after.begin(), c.room_after.end());
  want.push_back(kSentinel);
  EXPECT_EQ(g.read(s - 1, want.size()), want);
}

// The buffer keeps its length, because the old terminator stays behind the new one: "ab!" becomes
// a, b, 0, 0.
INSTANTIATE_TEST_SUITE_P(string_edits, Backspace,
                         testing::Values(EditCase{"ab!", 0, {'a', 'b', 0, 0}}, EditCase{"a", 0, {0, 0}},
                                         // Nothing to drop: the terminator stays the only byte.
                                         EditCase{"", 0, {0}}));

// --- strtok ---------------------------------------------------------------------------------

// The heap's block header in front of a token (see the allocator): the offset byte at p - 16
// is the pointer's distance from the block's region, and the 24-byte header precedes it.
struct HeapBlock {
  uint32_t magic, size, req_size;
};

// ptr must be the start of a block the guest's allocator gave, since the offset byte is used
// unchecked. If ptr is 0x2030 and the byte is 16, the region starts at 0x2020, the header at
// 0x2008, and the three words come from 0x2014, 0x2018 and 0x201C.
HeapBlock block_of(Guest& g, uint32_t ptr) {
  uint32_t region = ptr - g.p.read8(ptr - 16);
  uint32_t header = region - 24;
  return {g.p.read32(header + 12), g.p.read32(header + 16), g.p.read32(header + 20)};
}

// The word expected in the header of a block that has not been freed. Finding it also confirms
// that block_of landed on a header, so the two sizes read beside it mean something.
constexpr uint32_t kLiveMagic = 0xC001C0DE;

struct Split {
  const char* what;
  std::string source;
  std::string delim;
  std::vector<std::string> tokens;
};

void PrintTo(const Split& s, std::ostream* os) { *os << s.what; }

class Strtok : public testing::TestWithParam<Split> {};

TEST_P(Strtok, GivesEveryTokenThenNullWithoutWritingTheSource) {
  const Split& c = GetParam();
  Guest g;
  uint32_t src = g.put_string(c.source);
  uint32_t delim = g.put_string(c.delim);
  Bytes source_bytes = g.read(src, c.source.size() + 2);  // with the sentinel after it

  std::vector<uint32_t> blocks;
  for (size_t i = 0; i < c.tokens.size(); ++i) {
    // Only the first call names the source. The later ones pass null, and strtok goes on from the
    // position it keeps in strtok_str and strtok_index.
    uint32_t t = g.call("strtok", {i == 0 ? src : 0, delim});
    ASSERT_NE(t, 0u) << "token " << i;
    EXPECT_EQ(g.p.read_string(t), c.tokens[i]) << "token " << i;
    blocks.push_back(t);
  }
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_str")), src);
  // The extra one tells a finished split from one that still owes an empty token. For "," the
  // index is 1 after the first token, where the terminator stands and a second token is due, and 2
  // after that one.
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_index")), c.source.size() + 1);  // past the terminator
  EXPECT_EQ(g.read(src, source_bytes.size()), source_bytes);

  // With every token freed the run is empty, and a block placed in it now, even one freed
  // at once, would write its header at the run's start: marked, it shows a call that
  // allocated.
  for (uint32_t t : blocks) g.call("free", {t});
  uint32_t run = g.p.read32(g.p.symbol("l_memRoot"));
  // This has to stop the test on failure: the mark written next would overwrite the header of a
  // block still in use.
  ASSERT_EQ(g.p.read32(run + 20), 0u) << "the run holds no block";
  Bytes mark(48, 0xEE);
  g.p.write(run + 24, mark);
  uint32_t pages = g.p.pages_allocated();
  EXPECT_EQ(g.call("strtok", {0, delim}), 0u);
  EXPECT_EQ(g.call("strtok", {0, delim}), 0u);
  EXPECT_EQ(g.read(run + 24, 48), mark);
  EXPECT_EQ(g.p.read32(run + 20), 0u);
  EXPECT_EQ(g.p.pages_allocated(), pages);
}

// Each delimiter ends a token, so a source with n of them gives n + 1, empty ones included, unlike
// the C library's strtok, which skips runs of delimiters. ",x," gives three tokens and "" gives
// one. Test names use the index because what contains spaces, which GoogleTest does not accept in
// names.
INSTANTIATE_TEST_SUITE_P(string_sequences, Strtok,
                         testing::Values(Split{"adjacent delimiters", "a,,b", ",", {"a", "", "b"}},
                                         Split{"leading and trailing delimiters", ",x,", ",", {"", "x", ""}},
                                         Split{"several delimiter bytes", "a b,c", " ,", {"a", "b", "c"}},
                                         Split{"empty string", "", ",", {""}},
                                         Split{"only a delimiter", ",", ",", {"", ""}},
                                         Split{"no delimiter in the string", "abc", ",", {"abc"}},
                                         Split{"empty delim", "a,b", "", {"a,b"}},
                                         Split{"high bytes", "\x80\xff\x80", "\xff", {"\x80", "\x80"}}),
                         [](const testing::TestParamInfo<Split>& i) { return "case" + std::to_string(i.index); });

// With no string stored there is nothing to continue. The heap root is still 0 afterwards, so
// strtok must find this out before it asks for a block.
TEST(string_strtok, NullBeforeAnyStringReturnsNullAndAllocatesNothing) {
  Guest g;
  uint32_t delim = g.put_string(",");
  EXPECT_EQ(g.call("strtok", {0, delim}), 0u);
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_str")), 0u);
  EXPECT_EQ(g.p.read32(g.p.symbol("l_memRoot")), 0u);
  EXPECT_EQ(g.p.pages_allocated(), 0u);
}

TEST(string_strtok, ANewStringDropsThePreviousSplitAndDelimMayChange) {
  Guest g;
  uint32_t first = g.put_string("a,b,c");
  uint32_t second = g.put_string("p,q r");
  uint32_t comma = g.put_string(","), space = g.put_string(" ");
  EXPECT_EQ(g.p.read_string(g.call("strtok", {first, comma})), "a");
  EXPECT_EQ(g.p.read_string(g.call("strtok", {second, comma})), "p");
  // The index counts from the start of the second string: "p" is at 0, the comma at 1, and the
  // next token starts at 2.
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_index")), 2u);
  // The space at 3 ends this token and leaves the index at 4. The comma call then takes "r" up to
  // the terminator, and the one after it has nothing left.
  EXPECT_EQ(g.p.read_string(g.call("strtok", {0, space})), "q");
  EXPECT_EQ(g.p.read_string(g.call("strtok", {0, comma})), "r");
  EXPECT_EQ(g.call("strtok", {0, comma}), 0u);
}

struct BlockCase {
  uint32_t token_length;
  uint32_t capacity;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.token_length << "-byte token"; }

class StrtokBlock : public testing::TestWithParam<BlockCase> {};

// The capacity is the smallest multiple of 32 that holds the token and its terminator: 31 + 1 fits
// in 32, 32 + 1 needs 64, and 100 + 1 needs 128. The block's size word is 32 more than what was
// requested.
TEST_P(StrtokBlock, GrowsByThirtyTwoBytesOnlyWhenTheTerminatorNoLongerFits) {
  const BlockCase& c = GetParam();
  Guest g;
  std::string token(c.token_length, 'x');
  uint32_t src = g.put_string(token + ";rest");
  uint32_t t = g.call("strtok", {src, g.put_string(";")});
  ASSERT_NE(t, 0u);
  EXPECT_EQ(g.p.read_string(t), token);
  HeapBlock b = block_of(g, t);
  EXPECT_EQ(b.magic, kLiveMagic);
  EXPECT_EQ(b.req_size, c.capacity);
  EXPECT_EQ(b.size, c.capacity + 32);
}

INSTANTIATE_TEST_SUITE_P(string_lengths, StrtokBlock,
                         testing::Values(BlockCase{0, 32}, BlockCase{31, 32}, BlockCase{32, 64}, BlockCase{63, 64},
                                         BlockCase{64, 96}, BlockCase{100, 128}));

// A 16-page run holds 65,512 bytes after its header, and a block takes its size + 56. This
// filler leaves 100 bytes: room for a 32-byte token block (88) but not, beside it, for the
// 64-byte block (120) it would grow into.
constexpr uint32_t kFiller = 65512 - 56 - 100;

TEST(string_strtok_failure, NoPagesForTheFirstBlockGivesNullAndKeepsTheSplit) {
  Guest g;
  uint32_t src = g.put_string("abc,d");
  uint32_t delim = g.put_string(",");
  g.p.page_budget = 0;
  EXPECT_EQ(g.call("strtok", {src, delim}), 0u);
  EXPECT_TRUE(g.m.faults().empty());
  // The string is already stored but the index has not moved, which is what lets a later null call
  // give "abc" from its first byte.
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_index")), 0u);

  g.p.page_budget = 16;
  uint32_t t = g.call("strtok", {0, delim});
  ASSERT_NE(t, 0u);
  EXPECT_EQ(g.p.read_string(t), "abc");
}

TEST(string_strtok_failure, ABlockThatCannotGrowIsFreedAndTheTokenComesAgainLater) {
  Guest g;
  // Forty bytes and a terminator need 41, so the token outgrows its first 32-byte block and strtok
  // must ask for a larger one while it still holds the first.
  std::string token(40, 'y');
  uint32_t src = g.put_string(token);
  uint32_t delim = g.put_string(",");
  g.p.page_budget = 16;  // the one run that the filler and the first token block share
  uint32_t filler = g.call("malloc", {kFiller});
  ASSERT_NE(filler, 0u);
  uint32_t run = g.p.read32(g.p.symbol("l_memRoot"));
  // Read once the filler is in place, so an equal value after the failed call means that the first
  // token block went back to the run.
  uint32_t usage = g.p.read32(run + 16);

  EXPECT_EQ(g.call("strtok", {src, delim}), 0u);
  EXPECT_TRUE(g.m.faults().empty());
  EXPECT_EQ(g.p.read32(run + 16), usage) << "the 32-byte block was not freed";
  EXPECT_EQ(g.p.read32(g.p.symbol("strtok_index")), 0u);

  // The filler's run used up the first budget. Sixteen more pages allow a second run, where the
  // 64-byte block fits.
  g.p.page_budget = 16;
  uint32_t t = g.call("strtok", {0, delim});
  ASSERT_NE(t, 0u);
  EXPECT_EQ(g.p.read_string(t), token);
  EXPECT_EQ(block_of(g, t).req_size, 64u);
  EXPECT_EQ(g.call("strtok", {0, delim}), 0u);
}

}  // namespace
