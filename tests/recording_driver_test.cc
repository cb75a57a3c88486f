// The recording driver that the stream and VFS tests stand behind: what it keeps of each
// request and what it answers, by default and from its script, on the driver-side layouts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/recording_driver.h"

namespace {

using sim::Bytes;
using Driver = sim::RecordingDriver;
namespace proto = sim::protocol;
using proto::Value;

// Copies by length, so a NUL inside the string survives. A bare literal loses its own NUL on
// conversion, which is why the mount requests add '\0' explicitly.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Lays each value out as four bytes, lowest first: 0x77 becomes 77 00 00 00, and uint32_t(-1)
// becomes four FF bytes, the form a negative result takes in a reply.
Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The false selects the request layout, not the reply's, so the values must come in the order of
// the request's fields.
Bytes encode(const char* name, std::vector<Value> values) { return proto::encode(name, 5, false, values); }

// file_after defaults to the starting contents, so a row that leaves it out also checks that its
// request changed nothing.
struct DriverCase {
  const char* what;
  const char* name;
  Bytes request;
  Bytes reply;
  std::string file_after = "hello";
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// DriverCase. A failing row then shows its label.
void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.what; }

// Read and write replies start with a count. Nine bytes asked at position 3 of the five-byte
// "hello" give 2 and "lo". One byte written at 7 leaves zeros at 5 and 6 and makes the file 8
// long; that expected string passes its length because it would otherwise stop at the first NUL.
const DriverCase kDriverCases[] = {
    {"mount", "mount", bytes_of(std::string("/dev/disk0") + '\0'), words({0, Driver::kFsHandle})},
    {"mount_without_its_nul", "mount", bytes_of("/dev/disk0"), words({uint32_t(-1), 0})},
    {"open", "open", encode("open", {Value::str("docs/a.txt"), Value::ptr(Driver::kFsHandle)}),
     words({0, Driver::kFileHandle, 0})},
    {"open_path_running_past_the_request", "open", words({50, 0}), words({uint32_t(-1), 0, 0})},
    {"read_inside", "read", encode("read", {Value::ptr(1), Value::num(3), Value::num(1)}),
     Bytes{3, 0, 0, 0, 'e', 'l', 'l'}},
    {"read_short_at_the_end", "read", encode("read", {Value::ptr(1), Value::num(9), Value::num(3)}),
     Bytes{2, 0, 0, 0, 'l', 'o'}},
    {"read_past_the_end", "read", encode("read", {Value::ptr(1), Value::num(4), Value::num(5)}), words({0})},
    {"read_negative_position", "read", encode("read", {Value::ptr(1), Value::num(4), Value::num(-1)}), words({0})},
    {"read_negative_size", "read", encode("read", {Value::ptr(1), Value::num(-4), Value::num(0)}), words({0})},
    {"write_over", "write", encode("write", {Value::ptr(1), Value::num(2), Value::num(1), Value::ary(bytes_of("EL"))}),
     words({2}), "hELlo"},
    {"write_past_the_end_fills_the_gap", "write",
     encode("write", {Value::ptr(1), Value::num(1), Value::num(7), Value::ary(bytes_of("!"))}), words({1}),
     std::string("hello\0\0!", 8)},
    {"write_negative_position", "write",
     encode("write", {Value::ptr(1), Value::num(1), Value::num(-1), Value::ary(bytes_of("!"))}), words({0})},
    {"write_shorter_than_its_size", "write", words({1, 4, 0}) + Bytes{'a'}, words({0})},
    {"a_name_of_no_driver", "seek", words({1}), {}},
};

class Answers : public testing::TestWithParam<DriverCase> {};

// Each row gets its own machine and driver, so exactly one request is on record and no earlier
// write shows in the file.
TEST_P(Answers, KeepsTheRequestDecodedAndAnswersByDefault) {
  const DriverCase& c = GetParam();
  TestMachine m;
  Driver d;
  d.file = bytes_of("hello");
  int pid = m.add_native(&d);
  EXPECT_EQ(m.rpc_from_host(pid, c.name, c.request), c.reply);
  // Stops the test here on a wrong count, since the next line indexes the first element.
  ASSERT_EQ(d.requests.size(), 1u);
  const Driver::Request& r = d.requests[0];
  // Calls made from the host carry pid 1.
  EXPECT_EQ(r.caller_pid, 1);
  EXPECT_EQ(r.name, c.name);
  EXPECT_EQ(r.bytes, c.request);
  // A cut-off request must be recorded too, and marked incomplete just as a direct decode marks
  // it. Only completeness is compared, not the field values. "seek" has no driver layout and takes
  // the other branch.
  if (const proto::Message* layout = proto::find(c.name, proto::Server::driver, false)) {
    EXPECT_EQ(r.fields.message, layout);
    EXPECT_EQ(r.fields.complete(), proto::decode(*layout, c.request).complete());
  } else {
    EXPECT_EQ(r.fields.message, nullptr);
  }
  EXPECT_EQ(d.file, bytes_of(c.file_after));
}

INSTANTIATE_TEST_SUITE_P(Requests, Answers, testing::ValuesIn(kDriverCases));

TEST(Script, EachNameTakesItsQueueInOrderThenTheDefault) {
  TestMachine m;
  Driver d;
  d.file = bytes_of("hello");
  d.mount_script = {{3, 0x77}};
  d.open_script = {{1, 0}, {0, 0x88}};
  // The count is sent as scripted, whatever the data's length: -5 goes out before three bytes and
  // 40 before two, so a test can stage a driver whose count is false.
  d.read_script = {{-5, bytes_of("xyz")}, {40, bytes_of("ab")}};
  d.write_script = {-2};
  int pid = m.add_native(&d);
  Bytes mount = bytes_of(std::string("f") + '\0');
  Bytes open = encode("open", {Value::str("a"), Value::ptr(0x77)});
  Bytes read = encode("read", {Value::ptr(0x88), Value::num(2), Value::num(0)});
  Bytes write = encode("write", {Value::ptr(0x88), Value::num(1), Value::num(0), Value::ary(bytes_of("H"))});

  EXPECT_EQ(m.rpc_from_host(pid, "mount", mount), words({3, 0x77}));
  EXPECT_EQ(m.rpc_from_host(pid, "mount", mount), words({0, Driver::kFsHandle}));
  EXPECT_EQ(m.rpc_from_host(pid, "open", open), words({1, 0, 0}));
  EXPECT_EQ(m.rpc_from_host(pid, "open", open), words({0, 0x88, 0}));
  EXPECT_EQ(m.rpc_from_host(pid, "open", open), words({0, Driver::kFileHandle, 0}));
  EXPECT_EQ(m.rpc_from_host(pid, "read", read), words({uint32_t(-5)}) + bytes_of("xyz"));
  EXPECT_EQ(m.rpc_from_host(pid, "read", read), words({40}) + bytes_of("ab"));
  EXPECT_EQ(m.rpc_from_host(pid, "read", read), words({2}) + bytes_of("he"));
  EXPECT_EQ(m.rpc_from_host(pid, "write", write), words({uint32_t(-2)}));
  // Must come before the next write, which finds the script empty and really changes the file.
  EXPECT_EQ(d.file, bytes_of("hello")) << "a scripted write takes nothing";
  EXPECT_EQ(m.rpc_from_host(pid, "write", write), words({1}));
  EXPECT_EQ(d.file, bytes_of("Hello"));
  EXPECT_EQ(d.named("open").size(), 3u);
  // Index 1 is the second open, answered from the script; scripted requests are decoded and kept
  // like the others.
  EXPECT_EQ(d.named("open")[1]->fields.ptr("fs"), 0x77u);
  // Two mounts, three opens, three reads and two writes.
  EXPECT_EQ(d.requests.size(), 10u);
}

}  // namespace
