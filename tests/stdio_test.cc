// The stream library run as i386 code. Tests call its routines directly on FILE records in
// scratch memory (or on those fopen builds) and hold every request it sends against what a
// fake VFS server at pid 2 and the recording driver kept, field by field.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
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

constexpr uint8_t kSentinel = Sandbox::kSentinel;
// FILE as the guest lays it out.
constexpr uint32_t kFileSize = 12, kPidOffset = 0, kDataOffset = 4, kPosOffset = 8;
// Kernel call numbers, compared with the eax of each recorded call. Only calls carrying the
// client's own pid are counted, so whatever the native services do stays out of the figures.
constexpr uint32_t kAllocMemory = 7, kRpcCall = 15, kDeallocateBuf = 17;
constexpr uint32_t kNobody = 99;  // a pid no process and no service has

// No terminator is added, so a test that expects one on the wire has to count it itself:
// "/mnt/a.txt" is 10 bytes here and 11 in a request.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The VFS server as far as the stream library meets it: it keeps every request and answers
// "open" with the error word, handle and driver pid it is given, "mount" with its error word
// and "register_fs" with whatever bytes it is given.
struct FakeVfs : sim::NativeService {
  // One call as it arrived, kept both raw and decoded. The raw bytes let a test check the exact
  // wire size, and the decoded fields its meaning. A name the protocol table does not list for
  // this server leaves fields default-constructed.
  struct Request {
    int caller_pid;
    std::string name;
    Bytes bytes;
    proto::Decoded fields;
  };
  std::vector<Request> requests;
  int32_t open_error = 0;
  // The same handle that World::stream() gives its records by default, so a stream built by fopen
  // and one built by hand look alike to the driver unless a test changes this.
  uint32_t open_handle = Driver::kFileHandle;
  int32_t driver_pid = 0;
  int32_t mount_error = 0;
  Bytes register_reply;
  bool hold_open = false;  // keep "open" calls unanswered until answer_held()
  // Shared ownership keeps each unanswered call alive after on_call returns, while the client
  // thread stays blocked on it.
  std::vector<std::shared_ptr<sim::Call>> held;

  // The request is recorded before any answer is chosen, so a held "open" already shows up in
  // requests. Every name other than "open" and "mount" gets register_reply, which is empty unless
  // a test sets it.
  void on_call(sim::Machine&, std::shared_ptr<sim::Call> call) override {
    const proto::Message* m = proto::find(call->name(), proto::Server::vfs, false);
    requests.push_back(
        {call->caller_pid(), call->name(), call->request(), m ? proto::decode(*m, call->request()) : proto::Decoded{}});
    if (call->name() == "open" && hold_open) held.push_back(call);
    else if (call->name() == "open") answer_open(*call);
    else if (call->name() == "mount")
      call->reply(proto::encode("mount", proto::kVfsPid, true, {proto::Value::num(mount_error)}));
    else call->reply(register_reply);
  }
  // The reply is built from the fields as they stand when it is sent, not when the call came in. A
  // test may therefore change open_error or open_handle while a call is held and still affect its
  // answer.
  void answer_open(sim::Call& call) const {
    call.reply(
        proto::encode("open", proto::kVfsPid, true,
                      {proto::Value::num(open_error), proto::Value::ptr(open_handle), proto::Value::num(driver_pid)}));
  }
  // The list is emptied after answering so that a second call to this does not reply twice to the
  // same request.
  void answer_held() {
    for (auto& call : held) answer_open(*call);
    held.clear();
  }
};

// A client process, the fake VFS server (unless left out) and the recording driver.
struct World : Sandbox {
  FakeVfs vfs;
  Driver driver;
  int driver_pid;

  // Recording of kernel calls has to be switched on here, because calls_sent(), releases() and the
  // page checks all read that record. The driver gets whatever pid the machine assigns, and the
  // fake server is then told it, so that a successful "open" names a driver that really exists.
  // With with_vfs false, nothing is registered at the server's pid and calls to it fail.
  explicit World(bool with_vfs = true) : Sandbox("stdio_calls", 8, sim::MachineOptions{.record_kernel_calls = true}) {
    if (with_vfs) m.add_native(proto::kVfsPid, &vfs);
    driver_pid = m.add_native(&driver);
    vfs.driver_pid = driver_pid;
  }

  // A FILE record with sentinel bytes after it; on the recording driver by default.
  uint32_t stream(int32_t pos = 0, uint32_t pid = 0, uint32_t handle = Driver::kFileHandle) {
    uint32_t at = room(kFileSize);
    // A pid of 0 stands for the recording driver, so this helper cannot build a record whose pid
    // field is really 0. The handle has no such rule: 0 is stored as given.
    p.write32(at + kPidOffset, pid ? pid : uint32_t(driver_pid));
    p.write32(at + kDataOffset, handle);
    p.write32(at + kPosOffset, uint32_t(pos));
    return at;
  }
  // Read back as signed, since seeks and negative driver counts can take the position below zero
  // or wrap it.
  int32_t pos_of(uint32_t file) const { return int32_t(p.read32(file + kPosOffset)); }
  // Stores the record's address in a guest global such as stdout. Those globals are null at
  // start-up, so a test of puts, gets or printf that wants a working stream has to call this
  // first.
  void bind(const char* global, uint32_t file) { p.write32(p.symbol(global), file); }

  // The counter is 64 bits wide in a 32-bit guest, so it is read as two words, low word first.
  // Tests compare it before and after a call to show that every block was given back, or that none
  // was ever taken.
  uint64_t heap_in_use() const {
    uint32_t at = p.symbol("l_inuse");
    return p.read32(at) | uint64_t(p.read32(at + 4)) << 32;
  }

  // What the client did with the kernel: how many calls it sent, and the size of each release.
  size_t calls_sent() const {
    size_t n = 0;
    // The comparison yields 0 or 1, which is added to the count. It includes calls sent to a pid
    // nobody serves, so a count of 0 proves that the library gave up before it reached the kernel.
    for (const sim::KernelCall& k : m.kernel_calls()) n += k.pid == p.pid() && k.eax == kRpcCall;
    return n;
  }
  // Sizes come in the order the buffers were released. Comparing the whole list with an expected
  // one checks at once that each reply was released, that it happened once, and that the size
  // passed was right.
  std::vector<uint32_t> releases() const {
    std::vector<uint32_t> sizes;
    for (const sim::KernelCall& k : m.kernel_calls())
      if (k.pid == p.pid() && k.eax == kDeallocateBuf) sizes.push_back(k.ecx);
    return sizes;
  }

  // Whether the n bytes at `at` and the 16 after them still hold the sentinel.
  bool untouched(uint32_t at, uint32_t n) const { return p.read(at, n + 16) == Bytes(n + 16, kSentinel); }
  // Looks only at the 16 bytes following an object of n bytes, for the cases where the object
  // itself was meant to be written.
  bool sentinel_after(uint32_t at, uint32_t n) const { return untouched(at + n, 0); }

  bool reported(const std::string& part) const {
    for (const sim::Report& r : m.reports())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }

  // Every run ends with nothing left unreleased and nothing faulted.
  void expect_clean() const {
    EXPECT_TRUE(m.unreleased_buffers().empty());
    // The message is evaluated only when the expectation fails, that is when there is at least one
    // fault, so indexing the first element is never done on an empty list.
    EXPECT_TRUE(m.faults().empty()) << m.faults()[0].message();
  }
};

// One "read" or "write" the driver saw: from the client, on the handle, with these fields.
void expect_transfer(const World& w, const Driver::Request& r, const char* name, uint32_t handle, int32_t size,
                     int32_t pos) {
  EXPECT_EQ(r.caller_pid, w.p.pid());
  EXPECT_EQ(r.name, name);
  // A failed ASSERT here leaves this helper, not the test that called it; the fields below are
  // skipped because they cannot be read from a request that did not decode.
  ASSERT_TRUE(r.fields.complete()) << r.fields.error;
  // Trailing bytes would mean the client sent more than the message describes, which field checks
  // alone would let through.
  EXPECT_EQ(r.fields.trailing, 0u);
  EXPECT_EQ(r.fields.ptr("handle"), handle);
  EXPECT_EQ(r.fields.num("size"), size);
  EXPECT_EQ(r.fields.num("pos"), pos);
}

// --- start-up ------------------------------------------------------------------------------

TEST(Streams, NothingBindsTheStandardStreamsAtStartUp) {
  TestMachine m;
  sim::Process& p = m.spawn(guest_image("stdio_calls"));
  m.run();
  EXPECT_TRUE(m.faults().empty());
  // A null global is what the later tests for a missing stdin or stdout depend on: they simply
  // never call bind().
  for (const char* global : {"stdin", "stdout", "stderr"}) EXPECT_EQ(p.read32(p.symbol(global)), 0u) << global;
}

TEST(Streams, SecondNamesAreTheSameRoutines) {
  World w;
  // Equal addresses mean one routine under two names, so the tests of fputc and fgetc cover putc
  // and getc as well.
  EXPECT_EQ(w.p.symbol("putc"), w.p.symbol("fputc"));
  EXPECT_EQ(w.p.symbol("getc"), w.p.symbol("fgetc"));
}

// --- fopen ---------------------------------------------------------------------------------

struct OpenCase {
  const char* what;
  // Any nonzero error word refuses the open, whatever handle comes with it.
  int32_t error;
  uint32_t handle;
  bool opens;
};
// GoogleTest finds this by argument type and uses it to print the parameter. Without it a failing
// case would be shown as a dump of the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class Open : public testing::TestWithParam<OpenCase> {};

// Follows one fopen from both sides: what the server was asked, then what the caller was left
// with. On success a later fputs must reach the driver directly, with the handle from the reply,
// and the server must see no second request. On refusal the result is null and the heap is back
// where it started.
TEST_P(Open, AsksTheVfsServerAndKeepsTheDriverItNames) {
  const OpenCase& c = GetParam();
  World w;
  w.vfs.open_error = c.error;
  w.vfs.open_handle = c.handle;
  uint32_t name = w.put_string("/mnt/a.txt");
  uint32_t mode = w.put_string("r");
  // Taken after the strings are placed and just before the call, so the difference afterwards
  // belongs to fopen alone.
  uint64_t in_use = w.heap_in_use();

  uint32_t file = w.call("fopen", {name, mode});

  ASSERT_EQ(w.vfs.requests.size(), 1u);
  const FakeVfs::Request& r = w.vfs.requests[0];
  EXPECT_EQ(r.caller_pid, w.p.pid());
  EXPECT_EQ(r.name, "open");
  // A 4-byte length word, then the 10 characters of the path and its terminator.
  EXPECT_EQ(r.bytes.size(), 4u + 11u) << "the path alone: the mode is not sent";
  ASSERT_TRUE(r.fields.complete()) << r.fields.error;
  EXPECT_EQ(r.fields.text("path"), "/mnt/a.txt");
  EXPECT_EQ(r.fields.bytes("path").size(), 11u);
  // The reply is three 4-byte words, the error, the handle and the driver's pid, and it is
  // released whether or not the open succeeded.
  EXPECT_EQ(w.releases(), std::vector<uint32_t>{12});
  EXPECT_TRUE(w.sentinel_after(name, 11));
  if (!c.opens) {
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(w.heap_in_use(), in_use) << "a rejected name leaves no heap block behind";
  } else {
    ASSERT_NE(file, 0u);
    EXPECT_EQ(w.p.read32(file + kPidOffset), uint32_t(w.driver_pid));
    EXPECT_EQ(w.p.read32(file + kDataOffset), c.handle);
    EXPECT_EQ(w.p.read32(file + kPosOffset), 0u);
    EXPECT_GT(w.heap_in_use(), in_use);
    // The stream leads straight to the driver, with its handle.
    uint32_t s = w.put_string("hi");
    EXPECT_EQ(w.call("fputs", {s, file}), 0u);
    ASSERT_EQ(w.driver.requests.size(), 1u);
    expect_transfer(w, w.driver.requests[0], "write", c.handle, 2, 0);
    EXPECT_EQ(w.vfs.requests.size(), 1u);
  }
  w.expect_clean();
}

// Two cases keep the error word and the handle apart: a null handle with error 0 still opens, and
// a good-looking handle with error -5 does not. Code that judged success by the handle would fail
// one or the other.
INSTANTIATE_TEST_SUITE_P(Answers, Open,
                         testing::Values(OpenCase{"accepted", 0, 0x10203040, true},
                                         OpenCase{"accepted_null_handle", 0, 0, true},
                                         OpenCase{"rejected", 1, 0, false},
                                         OpenCase{"rejected_negative", -5, 0x10203040, false}));

// With no server there is no reply, hence nothing to release, but the block that held the encoded
// request must still be freed: heap use ends at 0.
TEST(OpenFailure, NoVfsServerGivesNullAndReleasesNothing) {
  World w(false);
  uint32_t file = w.call("fopen", {w.put_string("/x"), w.put_string("r")});
  EXPECT_EQ(file, 0u);
  EXPECT_TRUE(w.reported("rpc_call \"open\": no process 2"));
  EXPECT_TRUE(w.releases().empty());
  EXPECT_EQ(w.heap_in_use(), 0u);
  w.expect_clean();
}

// An empty run leaves the heap's list, so with one run's worth of pages the request gets its
// run and the FILE, coming after the request is freed, finds none.
// The heap keeps its runs, so the stream has room wherever the request had it, once the
// request is freed: only another thread that takes the heap while fopen waits for the VFS
// server leaves it without. The request for "" is the smallest there is, so the place it frees
// is too small for the stream.
TEST(OpenFailure, NoRoomForTheStreamGivesNullAndLeavesNoBlock) {
  World w;
  // Enough pages for the one run that the request needs and no second one, as the list of page
  // requests below confirms.
  w.p.page_budget = 16;
  w.vfs.hold_open = true;
  // Started as a thread of its own rather than through call(), since fopen cannot return while its
  // request is held. Running the machine then stops with the opener waiting, which gives the test
  // room to use the heap in between.
  sim::Thread* opener = w.m.start_call(w.p, w.p.symbol("fopen"), {w.put_string(""), w.put_string("r")});
  w.m.run();
  ASSERT_EQ(w.vfs.held.size(), 1u) << "fopen waits for the server";
  // Uses up what is left in the heap while the opener is blocked. When fopen resumes, the only
  // space it can regain is its own freed request.
  EXPECT_GT(w.call("take_all", {0}), 1000u);
  uint64_t taken = w.heap_in_use();
  w.vfs.answer_held();
  w.m.run();
  ASSERT_TRUE(opener->call_result.has_value());
  EXPECT_EQ(*opener->call_result, 0u);
  std::vector<uint32_t> pages_given;
  // result_ebx is what the kernel handed back for each request for pages, 0 meaning refused. The
  // order matters: the first belongs to the request, the second to take_all running out, the third
  // to fopen looking for room for the stream.
  for (const sim::KernelCall& k : w.m.kernel_calls())
    if (k.pid == w.p.pid() && k.eax == kAllocMemory) pages_given.push_back(k.result_ebx);
  ASSERT_EQ(pages_given.size(), 3u) << "one run for the request, then none for the blocks or the stream";
  EXPECT_NE(pages_given[0], 0u);
  EXPECT_EQ(pages_given[1], 0u);
  EXPECT_EQ(pages_given[2], 0u);
  // The request for "" is a 4-byte length and one terminator, 5 bytes, and each block costs 32
  // more. A drop of exactly 37 shows that the request was freed and nothing was allocated after
  // it.
  EXPECT_EQ(w.heap_in_use(), taken - (5 + 32)) << "the request freed, and no stream left behind";
  w.expect_clean();
}

TEST(OpenFailure, NoRoomForTheRequestSendsNothing) {
  World w;
  // With no pages at all the very first allocation fails, so fopen must return null before it
  // sends anything.
  w.p.page_budget = 0;
  EXPECT_EQ(w.call("fopen", {w.put_string("/mnt/a.txt"), w.put_string("r")}), 0u);
  EXPECT_TRUE(w.vfs.requests.empty());
  EXPECT_EQ(w.calls_sent(), 0u);
  w.expect_clean();
}

// --- fread ---------------------------------------------------------------------------------

const std::string kFile = "0123456789abcdefghij";

struct ReadCase {
  const char* what;
  uint32_t size, count;
  int32_t pos;
  // A scripted answer can claim a count that does not match its data, which the driver's own file
  // would never produce.
  std::optional<Driver::ReadAnswer> scripted;  // none: the driver's file answers
  int32_t result;
  std::string copied;  // the buffer's first bytes; the rest untouched
  int32_t pos_after;
  // The size the client passes when it releases the reply: a 4-byte count plus the data, so 5
  // bytes read give 9. For a negative count it is 4 even where the script supplies data.
  uint32_t released;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

// The result and the move of the position follow the driver's count, while the copy is limited to
// what was asked. With 2 x 2 at position 3 and an answer of 10, four bytes "ABCD" are stored, the
// result is 10, the position becomes 13 and 14 bytes are released. Zero and negative counts store
// nothing and leave the position alone.
const ReadCase kReadCases[] = {
    {"size_3_count_4_asks_for_12_and_returns_the_byte_count", 3, 4, 0, Driver::ReadAnswer{5, bytes_of("ABCDE")}, 5,
     "ABCDE", 5, 9},
    {"bytes_of_the_file_at_the_position", 1, 6, 4, std::nullopt, 6, "456789", 10, 10},
    {"short_at_the_end", 1, 8, 16, std::nullopt, 4, "ghij", 20, 8},
    {"past_the_end", 1, 8, 20, std::nullopt, 0, "", 20, 4},
    {"count_0_leaves_buffer_and_position", 1, 8, 7, Driver::ReadAnswer{0, {}}, 0, "", 7, 4},
    {"count_above_asked_copies_what_was_asked_and_moves_by_all", 2, 2, 3,
     Driver::ReadAnswer{10, bytes_of("ABCDEFGHIJ")}, 10, "ABCD", 13, 14},
    {"count_minus_1_copies_nothing", 1, 8, 7, Driver::ReadAnswer{-1, {}}, -1, "", 7, 4},
    {"other_negative_count_copies_nothing_whatever_follows", 1, 8, 7, Driver::ReadAnswer{-7, bytes_of("XYZ")}, -7, "",
     7, 4},
};

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, AsksForSizeTimesCountAtThePosition) {
  const ReadCase& c = GetParam();
  World w;
  w.driver.file = bytes_of(kFile);
  if (c.scripted) w.driver.read_script.push_back(*c.scripted);
  uint32_t file = w.stream(c.pos);
  uint32_t asked = c.size * c.count;
  // Exactly as large as the request, so a byte stored beyond size times count lands in the
  // sentinel.
  uint32_t buf = w.room(asked);

  EXPECT_EQ(int32_t(w.call("fread", {buf, c.size, c.count, file})), c.result);

  ASSERT_EQ(w.driver.requests.size(), 1u);
  expect_transfer(w, w.driver.requests[0], "read", Driver::kFileHandle, int32_t(asked), c.pos);
  // Handle, size and position, 4 bytes each.
  EXPECT_EQ(w.driver.requests[0].bytes.size(), 12u);
  EXPECT_EQ(text_of(w.p.read(buf, uint32_t(c.copied.size()))), c.copied);
  // Covers the rest of the buffer and the 16 bytes after it, so a short read must not clear or pad
  // what it did not fill.
  EXPECT_TRUE(w.untouched(buf + uint32_t(c.copied.size()), asked - uint32_t(c.copied.size())));
  EXPECT_EQ(w.pos_of(file), c.pos_after);
  EXPECT_TRUE(w.sentinel_after(file, kFileSize));
  EXPECT_EQ(w.releases(), std::vector<uint32_t>{c.released});
  EXPECT_EQ(w.driver.file, bytes_of(kFile));
  w.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Replies, Read, testing::ValuesIn(kReadCases));

// --- fwrite --------------------------------------------------------------------------------

struct WriteCase {
  const char* what;
  std::string data;
  uint32_t size, count;
  int32_t pos;
  // A scripted count replaces the driver's own handling: its file stays as it was, even when the
  // count claims that bytes were taken.
  std::optional<int32_t> scripted;  // none: the driver takes every byte
  int32_t result;
  int32_t pos_after;
  std::string file_after;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

const WriteCase kWriteCases[] = {
    {"every_byte_taken", "abc", 1, 3, 2, std::nullopt, 3, 5, "01abc56789"},
    {"size_times_count_bytes", "abcdef", 2, 3, 8, std::nullopt, 6, 14, "01234567abcdef"},
    {"nothing_taken", "abc", 1, 3, 2, 0, 0, 2, "0123456789"},
    {"fewer_taken", "abc", 1, 3, 2, 2, 2, 4, "0123456789"},
    {"more_than_sent", "abc", 3, 1, 2, 9, 9, 11, "0123456789"},
    // The position moves by whatever the driver answers, a negative count too.
    {"negative_count", "abc", 1, 3, 2, -1, -1, 1, "0123456789"},
};

class Write : public testing::TestWithParam<WriteCase> {};

// Result and position both come from the driver's count, not from what was sent. With 3 bytes sent
// at position 2 and an answer of 9, fwrite returns 9 and the position becomes 11.
TEST_P(Write, SendsTheBytesAtThePositionAndMovesByTheCount) {
  const WriteCase& c = GetParam();
  World w;
  w.driver.file = bytes_of("0123456789");
  if (c.scripted) w.driver.write_script.push_back(*c.scripted);
  uint32_t file = w.stream(c.pos);
  uint32_t data = w.put(bytes_of(c.data));

  EXPECT_EQ(int32_t(w.call("fwrite", {data, c.size, c.count, file})), c.result);

  ASSERT_EQ(w.driver.requests.size(), 1u);
  const Driver::Request& r = w.driver.requests[0];
  expect_transfer(w, r, "write", Driver::kFileHandle, int32_t(c.size * c.count), c.pos);
  EXPECT_EQ(text_of(r.fields.bytes("data")), c.data);
  // Three words and then the data. The size field also serves as the data's length, so no separate
  // length word is sent.
  EXPECT_EQ(r.bytes.size(), 12u + c.data.size());
  EXPECT_EQ(w.pos_of(file), c.pos_after);
  EXPECT_TRUE(w.sentinel_after(file, kFileSize));
  EXPECT_EQ(w.releases(), std::vector<uint32_t>{4});
  EXPECT_EQ(text_of(w.driver.file), c.file_after);
  w.expect_clean();
}

// The prefix makes this suite "Replies/Write", which keeps it apart from the plain tests declared
// under the name Write.
INSTANTIATE_TEST_SUITE_P(Replies, Write, testing::ValuesIn(kWriteCases));

// A write of 2^31 bytes or more cannot be named on the wire, nor one whose size times count wraps
// past 32 bits: nothing is sent, the count is 0 and the position stays.
TEST(Write, OfTwoToThe31BytesOrMoreSendsNothingAndReturnsZero) {
  World w;
  w.driver.file = bytes_of("0123456789");
  uint32_t data = w.put(bytes_of("abc"));
  // The first four products are 2^31 or more without passing 32 bits. The last two do wrap:
  // 0x80000001 x 3 becomes 3 and 65536 x 65536 becomes 0, so a check made only on the wrapped
  // product would accept them as small writes.
  struct {
    uint32_t size, count;
  } cases[] = {{1u << 31, 1}, {1, 1u << 31}, {1u << 30, 2}, {0xFFFFFFFFu, 1}, {0x80000001u, 3}, {1u << 16, 1u << 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.count);
    uint32_t file = w.stream(2);
    EXPECT_EQ(w.call("fwrite", {data, c.size, c.count, file}), 0u);
    EXPECT_EQ(w.pos_of(file), 2);
    EXPECT_TRUE(w.sentinel_after(file, kFileSize));
  }
  EXPECT_TRUE(w.driver.requests.empty());
  EXPECT_EQ(w.calls_sent(), 0u);
  EXPECT_EQ(w.heap_in_use(), 0u) << "no request encoded";
  EXPECT_EQ(text_of(w.driver.file), "0123456789");
  w.expect_clean();
}

// --- a driver nobody serves ------------------------------------------------------------------

TEST(Transfer, ADriverNobodyServesCopiesNothingAndKeepsThePosition) {
  World w;
  // One stream serves both calls, so the final check of position 7 covers the failed read and the
  // failed write together.
  uint32_t file = w.stream(7, kNobody);
  uint32_t buf = w.room(8);
  EXPECT_EQ(w.call("fread", {buf, 1, 8, file}), 0u);
  EXPECT_TRUE(w.untouched(buf, 8));
  EXPECT_EQ(w.call("fwrite", {w.put(bytes_of("abc")), 1, 3, file}), 0u);
  EXPECT_EQ(w.pos_of(file), 7);
  EXPECT_TRUE(w.reported("rpc_call \"read\": no process 99"));
  EXPECT_TRUE(w.reported("rpc_call \"write\": no process 99"));
  EXPECT_TRUE(w.releases().empty());
  EXPECT_TRUE(w.driver.requests.empty());
  w.expect_clean();
}

// --- fseek ---------------------------------------------------------------------------------

struct SeekCase {
  int32_t pos;
  int32_t offset;
  int32_t origin;
  int32_t pos_after;
};

// The result is 0 even for an origin that is ignored, so a caller cannot learn from it whether the
// stream moved. Positions are not checked against a file's size: -4 is stored as it is, and
// INT_MAX plus 1 wraps to INT_MIN.
TEST(Seek, OriginOneMovesThreeSetsAnyOtherLeavesAndNothingIsSent) {
  const SeekCase cases[] = {
      {10, -3, 1, 7}, {10, 512, 3, 512}, {10, 512, 2, 10}, {10, 512, 0, 10}, {10, -4, 3, -4}, {INT_MAX, 1, 1, INT_MIN},
  };
  World w;
  for (const SeekCase& c : cases) {
    uint32_t file = w.stream(c.pos);
    EXPECT_EQ(w.call("fseek", {file, uint32_t(c.offset), uint32_t(c.origin)}), 0u);
    EXPECT_EQ(w.pos_of(file), c.pos_after) << "origin " << c.origin << " offset " << c.offset;
    EXPECT_EQ(w.p.read32(file + kPidOffset), uint32_t(w.driver_pid));
    EXPECT_EQ(w.p.read32(file + kDataOffset), Driver::kFileHandle);
    EXPECT_TRUE(w.sentinel_after(file, kFileSize));
  }
  EXPECT_EQ(w.calls_sent(), 0u);
  w.expect_clean();
}

// --- mount and register_fs -----------------------------------------------------------------

struct MountCase {
  const char* file;
  const char* type;
  const char* path;
  int32_t error;
  // Three 4-byte length words plus the strings with their terminators, unpadded. For "t", "/dev/a"
  // and "/m" that is 12 + 2 + 7 + 3 = 24.
  size_t wire_size;
};

TEST(Mount, SendsTypeFileAndPathInThatOrderAndReturnsTheErrorWord) {
  const MountCase cases[] = {
      {"/dev/a", "t", "/m", 0, 24},  // lengths 2, 7 and 3
      {"/dev/disk0", "arcvol", "/", 3, 32},
      {"/dev/disk0", "arcvol", "/mnt", -2, 35},
  };
  for (const MountCase& c : cases) {
    // A new world for each case, so that the request and release lists start empty and can be
    // compared whole.
    World w;
    w.vfs.mount_error = c.error;
    uint32_t file = w.put_string(c.file), type = w.put_string(c.type), path = w.put_string(c.path);
    EXPECT_EQ(int32_t(w.call("mount", {file, type, path})), c.error);
    ASSERT_EQ(w.vfs.requests.size(), 1u);
    const FakeVfs::Request& r = w.vfs.requests[0];
    EXPECT_EQ(r.name, "mount");
    EXPECT_EQ(r.caller_pid, w.p.pid());
    EXPECT_EQ(r.bytes.size(), c.wire_size);
    ASSERT_TRUE(r.fields.complete()) << r.fields.error;
    EXPECT_EQ(r.fields.trailing, 0u);
    EXPECT_EQ(r.fields.text("type"), c.type);
    EXPECT_EQ(r.fields.text("file"), c.file);
    EXPECT_EQ(r.fields.text("path"), c.path);
    // Each length word counts the terminator.
    EXPECT_EQ(r.bytes[0], strlen(c.type) + 1);
    EXPECT_EQ(r.fields.bytes("file").size(), strlen(c.file) + 1);
    EXPECT_EQ(r.fields.bytes("path").size(), strlen(c.path) + 1);
    // The reply is the error word alone, and it is released for a failed mount too.
    EXPECT_EQ(w.releases(), std::vector<uint32_t>{4});
    w.expect_clean();
  }
}

TEST(Mount, NoVfsServerGivesANonzeroErrorWord) {
  World w(false);
  // Only "not zero" is required here, because zero is what a caller takes for a successful mount.
  EXPECT_NE(w.call("mount", {w.put_string("/dev/a"), w.put_string("t"), w.put_string("/m")}), 0u);
  EXPECT_TRUE(w.reported("rpc_call \"mount\": no process 2"));
  EXPECT_TRUE(w.releases().empty());
  w.expect_clean();
}

TEST(RegisterFs, CarriesTheNameWithItsLengthAndThePidAndReleasesAnyReply) {
  // An empty reply and one of 8 bytes must each lead to exactly one release, since the routine
  // does not look at what came back.
  for (const Bytes& reply : {Bytes{}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}) {
    World w;
    w.vfs.register_reply = reply;
    w.call("register_fs", {w.put_string("arcvol"), 7});
    ASSERT_EQ(w.vfs.requests.size(), 1u);
    const FakeVfs::Request& r = w.vfs.requests[0];
    EXPECT_EQ(r.name, "register_fs");
    // A 4-byte length, the 7 bytes of the name with its terminator, and the 4-byte pid.
    EXPECT_EQ(r.bytes.size(), 15u);
    ASSERT_TRUE(r.fields.complete()) << r.fields.error;
    EXPECT_EQ(r.bytes[0], 7u) << "six letters and the terminator";
    EXPECT_EQ(r.fields.text("name"), "arcvol");
    EXPECT_EQ(r.fields.num("pid"), 7);
    EXPECT_EQ(w.releases().size(), 1u);
    w.expect_clean();
  }
}

TEST(RegisterFs, NoVfsServerIsNoFault) {
  World w(false);
  w.call("register_fs", {w.put_string("arcvol"), 7});
  EXPECT_TRUE(w.reported("rpc_call \"register_fs\": no process 2"));
  EXPECT_TRUE(w.releases().empty());
  w.expect_clean();
}

// --- fputs, puts, fputc --------------------------------------------------------------------

// The data of every "write" the driver saw, in order.
std::vector<std::string> writes(const World& w) {
  std::vector<std::string> out;
  for (const Driver::Request* r : w.driver.named("write")) out.push_back(text_of(r->fields.bytes("data")));
  return out;
}

struct PutsCase {
  std::string s;
  std::optional<int32_t> scripted;
  int32_t result;
};

// Only a count of exactly 0 is a failure. One byte taken out of three is a success, and so is a
// count of -1. The empty string is still sent, as a write of no bytes, and fails because the
// driver takes none.
TEST(Fputs, OneWriteOfStrlenBytesFailingOnlyWhenNothingIsTaken) {
  const PutsCase cases[] = {
      {"abc", std::nullopt, 0}, {"abc", 1, 0}, {"abc", -1, 0}, {"abc", 0, -1}, {"", std::nullopt, -1},
  };
  for (const PutsCase& c : cases) {
    World w;
    if (c.scripted) w.driver.write_script.push_back(*c.scripted);
    uint32_t file = w.stream(4);
    EXPECT_EQ(int32_t(w.call("fputs", {w.put_string(c.s), file})), c.result) << c.s;
    ASSERT_EQ(w.driver.requests.size(), 1u);
    expect_transfer(w, w.driver.requests[0], "write", Driver::kFileHandle, int32_t(c.s.size()), 4);
    EXPECT_EQ(writes(w), std::vector<std::string>{c.s});
    w.expect_clean();
  }
}

// The text and its newline go out as a single write from a heap copy, which must be freed on
// success and on failure alike. An empty string succeeds here, unlike in fputs, because the
// newline makes it a write of one byte.
TEST(Puts, OneWriteWithTheNewlineToStdoutAndTheCopyFreed) {
  const PutsCase cases[] = {{"hi", std::nullopt, 0}, {"", std::nullopt, 0}, {"hi", 0, -1}};
  for (const PutsCase& c : cases) {
    World w;
    if (c.scripted) w.driver.write_script.push_back(*c.scripted);
    w.bind("stdout", w.stream());
    uint64_t in_use = w.heap_in_use();
    EXPECT_EQ(int32_t(w.call("puts", {w.put_string(c.s)})), c.result) << c.s;
    ASSERT_EQ(w.driver.requests.size(), 1u);
    expect_transfer(w, w.driver.requests[0], "write", Driver::kFileHandle, int32_t(c.s.size() + 1), 0);
    EXPECT_EQ(writes(w), std::vector<std::string>{c.s + "\n"});
    EXPECT_EQ(w.heap_in_use(), in_use);
    w.expect_clean();
  }
}

// The first round leaves stdout null. The second binds it but allows no pages, so the copy cannot
// be made. Both must end in -1 before any call is sent.
TEST(Puts, NoStdoutOrNoMemorySendsNothing) {
  for (bool memory : {true, false}) {
    World w;
    if (!memory) {
      w.bind("stdout", w.stream());
      w.p.page_budget = 0;
    }
    EXPECT_EQ(int32_t(w.call("puts", {w.put_string("hi")})), -1);
    EXPECT_EQ(w.calls_sent(), 0u);
    w.expect_clean();
  }
}

struct PutcCase {
  int32_t c;
  std::optional<int32_t> scripted;
  std::string sent;
  int32_t result;
};

// The argument is cut to its low byte, so 0x141 sends 0x41 and returns 65. Returning the byte
// unsigned keeps 0xff, which gives 255, distinct from the -1 of a failed write.
TEST(Fputc, WritesTheLowByteAndReturnsItUnsigned) {
  const PutcCase cases[] = {
      {0x141, std::nullopt, "A", 65},
      {-1, std::nullopt, "\xff", 255},
      {0x80, std::nullopt, "\x80", 128},
      {0, std::nullopt, "", -1},  // an empty string: a write of no bytes, which takes none
      {'x', 0, "x", -1},
  };
  for (const PutcCase& c : cases) {
    World w;
    if (c.scripted) w.driver.write_script.push_back(*c.scripted);
    EXPECT_EQ(int32_t(w.call("fputc", {uint32_t(c.c), w.stream()})), c.result) << c.c;
    ASSERT_EQ(w.driver.requests.size(), 1u);
    EXPECT_EQ(writes(w), std::vector<std::string>{c.sent});
    w.expect_clean();
  }
}

// --- fgetc, fgets, gets --------------------------------------------------------------------

TEST(Fgetc, ReadsOneByteAndReturnsItUnsigned) {
  struct Case {
    std::string file;
    std::optional<Driver::ReadAnswer> scripted;
    int32_t result;
    int32_t pos_after;
  };
  const Case cases[] = {
      {"\xff", std::nullopt, 255, 1},
      {"A", std::nullopt, 65, 1},
      {"\nB", std::nullopt, '\n', 1},  // a newline is a line's end: the position goes just past it
      {"", std::nullopt, -1, 0},
      {"A", Driver::ReadAnswer{0, {}}, -1, 0},
      {"A", Driver::ReadAnswer{-1, {}}, -1, 0},
  };
  for (const Case& c : cases) {
    World w;
    w.driver.file = bytes_of(c.file);
    if (c.scripted) w.driver.read_script.push_back(*c.scripted);
    uint32_t file = w.stream();
    EXPECT_EQ(int32_t(w.call("fgetc", {file})), c.result);
    ASSERT_EQ(w.driver.requests.size(), 1u);
    expect_transfer(w, w.driver.requests[0], "read", Driver::kFileHandle, 1, 0);
    EXPECT_EQ(w.pos_of(file), c.pos_after);
    EXPECT_TRUE(w.sentinel_after(file, kFileSize));
    w.expect_clean();
  }
}

struct LineCase {
  const char* what;
  std::string file;  // the stream starts at kLineStart
  std::optional<Driver::ReadAnswer> scripted;
  int32_t count;
  std::optional<std::string> line;  // none: null
  int32_t pos_after;
  // Differs from the line being null: a count of 1 still sends a read of 0 bytes, while a count of
  // 0 or less sends nothing.
  bool sends;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

// Matches the five dashes that open each file below. Starting away from 0 shows that the position
// is adjusted from where it was and not set to the line's length.
constexpr int32_t kLineStart = 5;

// After a newline the position is the start plus the line: 5 + 3 = 8 for "ab\n". Without one it
// keeps the whole count the driver gave, so a claim of 12 ends at 17 although only 4 bytes were
// asked for. A count of 1 with an answer of 3 yields an empty line, not null.
const LineCase kLineCases[] = {
    {"newline_inside", "-----ab\ncdefghij", std::nullopt, 10, "ab\n", 8, true},
    {"no_newline", "-----abcdefghijkl", std::nullopt, 10, "abcdefghi", 14, true},
    {"first_byte_a_newline", "-----\nabc", std::nullopt, 10, "\n", 6, true},
    {"short_at_the_end", "-----xy", std::nullopt, 10, "xy", 7, true},
    {"at_the_end", "-----", std::nullopt, 10, std::nullopt, 5, true},
    {"count_1_reads_nothing", "-----abc", std::nullopt, 1, std::nullopt, 5, true},
    {"count_0", "-----abc", std::nullopt, 0, std::nullopt, 5, false},
    {"count_negative", "-----abc", std::nullopt, -5, std::nullopt, 5, false},
    {"count_minus_1_from_the_driver", "", Driver::ReadAnswer{-1, {}}, 10, std::nullopt, 5, true},
    {"other_negative_from_the_driver", "", Driver::ReadAnswer{-7, bytes_of("ab\n")}, 10, std::nullopt, 5, true},
    // Claims past what was asked: only the count - 1 bytes fread copied are looked at.
    {"more_than_asked_newline_inside", "", Driver::ReadAnswer{12, bytes_of("ab\ncdefghijk")}, 5, "ab\n", 8, true},
    {"more_than_asked_newline_beyond", "", Driver::ReadAnswer{12, bytes_of("abcdef\nxxxxx")}, 5, "abcd", 17, true},
    {"more_than_asked_of_count_1", "", Driver::ReadAnswer{3, bytes_of("\n\n\n")}, 1, "", 8, true},
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, OneReadOfCountLessOneAndThePositionAfterTheLine) {
  const LineCase& c = GetParam();
  World w;
  w.driver.file = bytes_of(c.file);
  if (c.scripted) w.driver.read_script.push_back(*c.scripted);
  uint32_t file = w.stream(kLineStart);
  // A count of zero or less gets a buffer of no bytes, so any store at all would hit the sentinel.
  uint32_t room = uint32_t(c.count > 0 ? c.count : 0);
  uint32_t str = w.room(room);

  uint32_t result = w.call("fgets", {str, uint32_t(c.count), file});

  if (!c.sends) {
    EXPECT_EQ(w.calls_sent(), 0u);
  } else {
    ASSERT_EQ(w.driver.requests.size(), 1u);
    expect_transfer(w, w.driver.requests[0], "read", Driver::kFileHandle, c.count - 1, kLineStart);
  }
  if (!c.line) {
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(w.untouched(str, room)) << "nothing stored for a line not read";
  } else {
    EXPECT_EQ(result, str);
    EXPECT_EQ(w.p.read_string(str, room), *c.line);
    EXPECT_TRUE(w.sentinel_after(str, room)) << "nothing past the count bytes of str";
  }
  EXPECT_EQ(w.pos_of(file), c.pos_after);
  EXPECT_TRUE(w.sentinel_after(file, kFileSize));
  w.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Reads, Line, testing::ValuesIn(kLineCases));

// The first call asks for 9 bytes and receives some from beyond the newline. Nothing is buffered:
// the position is set back to 3 and the second call fetches those bytes again, ending at 3 + 8 =
// 11.
TEST(Fgets, TheBytesAfterTheNewlineComeWithTheNextRead) {
  World w;
  w.driver.file = bytes_of("ab\ncdefghij");
  uint32_t file = w.stream();
  uint32_t first = w.room(10), second = w.room(10);
  EXPECT_EQ(w.call("fgets", {first, 10, file}), first);
  EXPECT_EQ(w.call("fgets", {second, 10, file}), second);
  EXPECT_EQ(w.p.read_string(first), "ab\n");
  EXPECT_EQ(w.p.read_string(second), "cdefghij");
  ASSERT_EQ(w.driver.requests.size(), 2u);
  expect_transfer(w, w.driver.requests[0], "read", Driver::kFileHandle, 9, 0);
  expect_transfer(w, w.driver.requests[1], "read", Driver::kFileHandle, 9, 3);
  EXPECT_EQ(w.pos_of(file), 11);
  EXPECT_TRUE(w.sentinel_after(first, 10));
  EXPECT_TRUE(w.sentinel_after(second, 10));
  w.expect_clean();
}

TEST(Gets, ReadsALineOfStdinWithTheLargestCount) {
  World w;
  w.driver.file = bytes_of("line\nrest");
  uint32_t in = w.stream();
  w.bind("stdin", in);
  // Larger than the driver's whole 9-byte file, since gets puts no useful limit on the read and
  // the driver may hand over everything it has, not just the line.
  uint32_t s = w.room(16);
  EXPECT_EQ(w.call("gets", {s}), s);
  EXPECT_EQ(w.p.read_string(s), "line\n");
  ASSERT_EQ(w.driver.requests.size(), 1u);
  // gets passes the largest int as its count, and as in fgets one is held back for the terminator.
  expect_transfer(w, w.driver.requests[0], "read", Driver::kFileHandle, INT_MAX - 1, 0);
  EXPECT_EQ(w.pos_of(in), 5);
  EXPECT_TRUE(w.sentinel_after(s, 16));
  w.expect_clean();
}

TEST(Gets, NoStdinGivesNullAndSendsNothing) {
  World w;
  uint32_t s = w.room(16);
  EXPECT_EQ(w.call("gets", {s}), 0u);
  EXPECT_EQ(w.calls_sent(), 0u);
  EXPECT_TRUE(w.untouched(s, 16));
  w.expect_clean();
}

// --- printf, fprintf, vfprintf -------------------------------------------------------------

// An argument: a 32-bit word, or a string placed in guest memory and passed by address.
struct Arg {
  uint32_t word = 0;
  std::optional<std::string> text;
};
// Taking 64 bits lets negative values and 0xFFFFFFFF be written as they are; the cast then keeps
// the low 32 bits, which is the word the guest sees.
Arg w32(int64_t v) { return {uint32_t(v), std::nullopt}; }
Arg str(const std::string& s) { return {0, s}; }

struct FormatCase {
  const char* what;
  std::string format;
  std::vector<Arg> args;
  std::vector<int32_t> counts;  // scripted write counts in order; later writes take all
  std::vector<std::string> writes;
  bool fails;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.what; }

// A conversion whose write takes nothing stops the output with -1, but a failed ordinary byte or
// minus sign does not. An unknown character after "%" is dropped with it and uses up no argument,
// so "%5d %d" writes "d", " " and then the 7. An empty "%s" counts as a failed conversion because
// its write takes no bytes.
const FormatCase kFormatCases[] = {
    {"d_negative", "%d", {w32(-42)}, {}, {"-", "42"}, false},
    {"d_minus_one", "%d", {w32(-1)}, {}, {"-", "1"}, false},
    {"d_zero", "%d", {w32(0)}, {}, {"0"}, false},
    {"d_most_negative", "%d", {w32(INT_MIN)}, {}, {"-", "2147483648"}, false},
    {"d_largest", "%d", {w32(INT_MAX)}, {}, {"2147483647"}, false},
    {"x_255", "%x", {w32(255)}, {}, {"0xff"}, false},
    {"x_0", "%x", {w32(0)}, {}, {"0x0"}, false},
    {"x_all_bits", "%x", {w32(0xFFFFFFFF)}, {}, {"0xffffffff"}, false},
    {"c", "%c", {w32(65)}, {}, {"A"}, false},
    {"c_low_byte", "%c%c", {w32(0x16F), w32('k')}, {}, {"o", "k"}, false},
    {"s_then_ordinary", "%s!", {str("hello")}, {}, {"hello", "!"}, false},
    {"percent_percent_writes_nothing", "%%", {}, {}, {}, false},
    {"width_is_no_conversion", "%5d %d", {w32(7)}, {}, {"d", " ", "7"}, false},
    {"percent_last", "ab%", {}, {}, {"a", "b"}, false},
    {"empty_s_fails", "%s", {str("")}, {}, {""}, true},
    {"failed_conversion_stops", "%s%d", {str("x"), w32(5)}, {0}, {"x"}, true},
    {"failed_ordinary_byte_goes_on", "a%d", {w32(5)}, {0}, {"a", "5"}, false},
    {"failed_minus_goes_on", "%d", {w32(-3)}, {0}, {"-", "3"}, false},
    {"failed_digits_fail", "%d", {w32(-3)}, {1, 0}, {"-", "3"}, true},
};

// The order has to match the array of names in format_name, which is indexed by these values.
enum class Printer { printf, fprintf, vfprintf };

class Format : public testing::TestWithParam<std::tuple<FormatCase, Printer>> {};

TEST_P(Format, OneWritePerOrdinaryByteAndPerConversion) {
  const auto& [c, printer] = GetParam();
  World w;
  for (int32_t n : c.counts) w.driver.write_script.push_back(n);
  // A start other than 0 makes it visible if a write ignored the stream's position.
  uint32_t out = w.stream(100);
  std::vector<uint32_t> values;
  for (const Arg& a : c.args) values.push_back(a.text ? w.put_string(*a.text) : a.word);
  uint32_t format = w.put_string(c.format);

  int32_t result;
  if (printer == Printer::printf) {
    w.bind("stdout", out);
    values.insert(values.begin(), format);
    result = int32_t(w.call("printf", values));
  } else if (printer == Printer::fprintf) {
    values.insert(values.begin(), {out, format});
    result = int32_t(w.call("fprintf", values));
  } else {
    // vfprintf takes the address of its arguments, which on i386 are consecutive 4-byte words, so
    // the list is laid out in guest memory low byte first.
    Bytes list;
    for (uint32_t v : values)
      for (int i = 0; i < 4; ++i) list.push_back(uint8_t(v >> (8 * i)));
    result = int32_t(w.call("vfprintf", {out, format, w.put(list)}));
  }

  // Success is not a count of characters written. vfprintf gives 1, and the other two give the
  // length of the format: "%d" with -42 returns 2 though three characters go out, and "%%" returns
  // 2 with none.
  int32_t success = printer == Printer::vfprintf ? 1 : int32_t(c.format.size());
  EXPECT_EQ(result, c.fails ? -1 : success);
  EXPECT_EQ(writes(w), c.writes);
  // Each write starts where the driver's count left the one before.
  int32_t pos = 100;
  std::vector<const Driver::Request*> sent = w.driver.named("write");
  for (size_t i = 0; i < sent.size(); ++i) {
    expect_transfer(w, *sent[i], "write", Driver::kFileHandle, int32_t(c.writes[i].size()), pos);
    // Scripted counts come first and later writes take everything. With counts 1 and 0 for "-" and
    // "3", the writes start at 100 and 101 and the stream ends at 101.
    pos += i < c.counts.size() ? c.counts[i] : int32_t(c.writes[i].size());
  }
  EXPECT_EQ(w.pos_of(out), pos);
  EXPECT_TRUE(w.sentinel_after(out, kFileSize));
  // One 4-byte reply released for each write, including those that took nothing.
  EXPECT_EQ(w.releases(), std::vector<uint32_t>(c.writes.size(), 4));
  w.expect_clean();
}

// Builds names such as printf_d_negative. GoogleTest requires them to be unique and made of
// letters, digits and underscores, so a case's what must keep to those.
std::string format_name(const testing::TestParamInfo<std::tuple<FormatCase, Printer>>& info) {
  const char* printers[] = {"printf", "fprintf", "vfprintf"};
  return std::string(printers[int(std::get<1>(info.param))]) + "_" + std::get<0>(info.param).what;
}

INSTANTIATE_TEST_SUITE_P(Formats, Format,
                         testing::Combine(testing::ValuesIn(kFormatCases),
                                          testing::Values(Printer::printf, Printer::fprintf, Printer::vfprintf)),
                         format_name);

// The missing stream is noticed before the format is walked, so not even the leading "a" is sent.
TEST(Printf, NoStdoutReturnsMinusOneAndSendsNothing) {
  World w;
  EXPECT_EQ(int32_t(w.call("printf", {w.put_string("a%d"), 5})), -1);
  EXPECT_EQ(w.calls_sent(), 0u);
  w.expect_clean();
}

}  // namespace
