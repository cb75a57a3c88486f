// The message encoder and decoder, run as i386 code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using sim::Bytes;

constexpr uint8_t kSentinel = Sandbox::kSentinel;

// serdes_state as the guest lays it out: buf at 0, sizeorpos at 4.
constexpr uint32_t kStateSize = 8, kBufOffset = 0, kSizeOrPosOffset = 4;

struct Guest : Sandbox {
  Guest() : Sandbox("serdes_calls", 4) {}
  // A state { buf, sizeorpos } followed by a sentinel.
  uint32_t state(uint32_t buf = 0, uint32_t sizeorpos = 0) {
    uint32_t at = room(kStateSize);
    p.write32(at + kBufOffset, buf);
    p.write32(at + kSizeOrPosOffset, sizeorpos);
    return at;
  }
  uint32_t buf(uint32_t st) { return p.read32(st + kBufOffset); }
  uint32_t sizeorpos(uint32_t st) { return p.read32(st + kSizeOrPosOffset); }
};

// The heap's record of a block: req_size in the header 24 bytes before the block's region,
// which starts the offset byte's value before the pointer.
uint32_t requested_size(Guest& g, uint32_t ptr) {
  uint32_t region = ptr - g.p.read8(ptr - 16);
  return g.p.read32(region - 24 + 20);
}

// One encoder field: int or ptr carry word, ary carries bytes.
struct Op {
  enum { num, ptr, ary } kind;
  uint32_t word = 0;
  Bytes bytes = {};
};
Op i32(int32_t v) { return {Op::num, static_cast<uint32_t>(v)}; }
Op ptr(uint32_t v) { return {Op::ptr, v}; }
Op ary(Bytes b) { return {Op::ary, 0, std::move(b)}; }

struct EncodeCase {
  const char* what;
  std::vector<Op> ops;
  Bytes wire;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.what; }

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, LaysFieldsEndToEndInABufferOfExactlyTheirSize) {
  const EncodeCase& c = GetParam();
  Guest g;
  uint32_t st = g.state();
  uint32_t expected_size = 0;
  for (const Op& op : c.ops) {
    if (op.kind == Op::num) g.call("serialize_int", {op.word, st});
    if (op.kind == Op::ptr) g.call("serialize_ptr", {op.word, st});
    if (op.kind == Op::ary) {
      uint32_t src = g.put(op.bytes);
      g.call("serialize_ary", {src, static_cast<uint32_t>(op.bytes.size()), st});
      EXPECT_EQ(g.p.read(src, static_cast<uint32_t>(op.bytes.size())), op.bytes) << "the source was written";
    }
    expected_size += op.kind == Op::ary ? static_cast<uint32_t>(op.bytes.size()) : 4;
    ASSERT_EQ(g.sizeorpos(st), expected_size);
    // One realloc per field to exactly the bytes so far: no spare capacity.
    if (expected_size) {
      EXPECT_EQ(requested_size(g, g.buf(st)), expected_size);
    }
  }
  EXPECT_EQ(g.sizeorpos(st), c.wire.size());
  ASSERT_NE(g.buf(st), 0u);
  EXPECT_EQ(g.p.read(g.buf(st), static_cast<uint32_t>(c.wire.size())), c.wire);
  EXPECT_EQ(g.p.read8(st + kStateSize), kSentinel);
}

INSTANTIATE_TEST_SUITE_P(
    serdes_fields, Encode,
    testing::Values(
        EncodeCase{"int 0, ptr null, int 0", {i32(0), ptr(0), i32(0)}, Bytes(12, 0)},
        EncodeCase{"the string r", {i32(2), ary({'r', 0})}, {0x02, 0, 0, 0, 0x72, 0x00}},
        EncodeCase{"little-endian ints", {i32(0x12345678), i32(-2)}, {0x78, 0x56, 0x34, 0x12, 0xfe, 0xff, 0xff, 0xff}},
        EncodeCase{"a ptr", {ptr(0xC0DE1234)}, {0x34, 0x12, 0xde, 0xc0}},
        // An int after three bytes starts at offset 7: no alignment gap.
        EncodeCase{"no gaps", {ary({'a', 'b', 'c'}), i32(1)}, {'a', 'b', 'c', 1, 0, 0, 0}},
        EncodeCase{"an empty ary adds nothing", {i32(5), ary({}), i32(6)}, {5, 0, 0, 0, 6, 0, 0, 0}}),
    [](const testing::TestParamInfo<EncodeCase>& i) { return "case" + std::to_string(i.index); });

TEST(serdes_encode, AnEmptyAryLeavesTheStateAsItWas) {
  Guest g;
  uint32_t st = g.state();
  uint32_t src = g.put({'x'});
  g.call("serialize_ary", {src, 0, st});
  EXPECT_EQ(g.buf(st), 0u);
  EXPECT_EQ(g.sizeorpos(st), 0u);
  EXPECT_EQ(g.p.pages_allocated(), 0u);

  g.call("serialize_int", {7, st});
  uint32_t buf = g.buf(st);
  g.call("serialize_ary", {src, 0, st});
  EXPECT_EQ(g.buf(st), buf);
  EXPECT_EQ(g.sizeorpos(st), 4u);
}

// A decoder step: what it reads and where sizeorpos stands after it.
struct Read {
  enum { num, ptr, ary } kind;
  uint32_t len_or_want;  // int and ptr: the value; ary: the length asked for
  uint32_t pos_after;
};

struct DecodeCase {
  const char* what;
  Bytes wire;
  std::vector<Read> reads;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsFieldsInOrderAndPointsIntoTheMessage) {
  const DecodeCase& c = GetParam();
  Guest g;
  uint32_t msg = g.put(c.wire);
  uint32_t st = g.state(0xDEAD0000, 0x1234);  // start_deserialize replaces whatever was there
  g.call("start_deserialize", {msg, st});
  EXPECT_EQ(g.buf(st), msg);
  EXPECT_EQ(g.sizeorpos(st), 0u);
  for (const Read& r : c.reads) {
    uint32_t before = g.sizeorpos(st);
    if (r.kind == Read::num) {
      EXPECT_EQ(g.call("deserialize_int", {st}), r.len_or_want);
    }
    if (r.kind == Read::ptr) {
      EXPECT_EQ(g.call("deserialize_ptr", {st}), r.len_or_want);
    }
    if (r.kind == Read::ary) {
      EXPECT_EQ(g.call("deserialize_ary", {r.len_or_want, st}), msg + before);
    }
    EXPECT_EQ(g.sizeorpos(st), r.pos_after);
  }
  EXPECT_EQ(g.p.read(msg, static_cast<uint32_t>(c.wire.size())), c.wire) << "the message was written";
}

INSTANTIATE_TEST_SUITE_P(
    serdes_fields, Decode,
    testing::Values(
        DecodeCase{"a string", {3, 0, 0, 0, 'h', 'i', 0}, {{Read::num, 3, 4}, {Read::ary, 3, 7}}},
        DecodeCase{"signed and unaligned",
                   {9, 0xff, 0xff, 0xff, 0xff, 0x78, 0x56, 0x34, 0x12},
                   {{Read::ary, 1, 1}, {Read::num, 0xFFFFFFFF, 5}, {Read::ptr, 0x12345678, 9}}},
        DecodeCase{"an empty ary", {1, 0, 0, 0}, {{Read::ary, 0, 0}, {Read::num, 1, 4}, {Read::ary, 0, 4}}}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return "case" + std::to_string(i.index); });

TEST(serdes_decode, AStringComesBackAsItsLengthAndItsBytesWithTheTerminator) {
  Guest g;
  uint32_t st = g.state();
  const std::string text = "/archive.tar";
  uint32_t src = g.put(Bytes(text.c_str(), text.c_str() + text.size() + 1));
  g.call("serialize_int", {static_cast<uint32_t>(text.size() + 1), st});
  g.call("serialize_ary", {src, static_cast<uint32_t>(text.size() + 1), st});

  uint32_t in = g.state();
  g.call("start_deserialize", {g.buf(st), in});
  uint32_t n = g.call("deserialize_int", {in});
  ASSERT_EQ(n, text.size() + 1);
  uint32_t s = g.call("deserialize_ary", {n, in});
  EXPECT_EQ(g.p.read8(s + n - 1), 0);
  EXPECT_EQ(g.p.read_string(s), text);
  EXPECT_EQ(g.sizeorpos(in), 4 + n);
}

// A 16-page run holds 65,512 bytes after its header and a block takes its size + 56; this
// filler leaves 100 bytes, room for a 4-byte buffer (60) but not for a larger one beside it.
constexpr uint32_t kFiller = 65512 - 56 - 100;

TEST(serdes_failure, NoPagesLeaveTheEncoderFailedForEveryLaterField) {
  Guest g;
  uint32_t st = g.state();
  g.p.page_budget = 0;
  g.call("serialize_int", {1, st});
  EXPECT_TRUE(g.m.faults().empty());
  EXPECT_EQ(g.buf(st), 0u);
  EXPECT_NE(g.sizeorpos(st), 0u) << "a failed encoder looks like a fresh one";

  // Even with memory back, the message stays failed rather than restarting without its head.
  g.p.page_budget = 16;
  uint32_t failed = g.sizeorpos(st);
  g.call("serialize_int", {2, st});
  g.call("serialize_ptr", {3, st});
  EXPECT_EQ(g.buf(st), 0u);
  EXPECT_EQ(g.sizeorpos(st), failed);
  EXPECT_EQ(g.p.pages_allocated(), 0u);
  EXPECT_EQ(g.p.read8(st + kStateSize), kSentinel);
}

TEST(serdes_failure, ABufferThatCannotGrowIsFreed) {
  Guest g;
  g.p.page_budget = 16;  // one run, shared by the filler and the message
  ASSERT_NE(g.call("malloc", {kFiller}), 0u);
  uint32_t run = g.p.read32(g.p.symbol("l_memRoot"));
  uint32_t usage = g.p.read32(run + 16);

  uint32_t st = g.state();
  g.call("serialize_int", {1, st});
  ASSERT_NE(g.buf(st), 0u);
  uint32_t big = g.put(Bytes(200, 'b'));
  g.call("serialize_ary", {big, 200, st});
  EXPECT_TRUE(g.m.faults().empty());
  EXPECT_EQ(g.buf(st), 0u);
  EXPECT_NE(g.sizeorpos(st), 0u);
  EXPECT_EQ(g.p.read32(run + 16), usage) << "the 4-byte buffer was not freed";
}

}  // namespace
