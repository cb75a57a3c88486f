// The VFS server and the device driver the machine boots with, spoken to as clients and
// drivers speak to them: mounts through real i386 drivers, opens resolved to the right driver
// and name, the server's own error words, and the devices' reads and writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/system.h"

namespace {

using sim::Bytes;
using sim::DeviceDriver;
using sim::protocol::Decoded;
using sim::protocol::Value;
namespace vfs_error = sim::vfs_error;

// The pid that requests to the VFS server are addressed to.
constexpr int kVfs = 2;

// A booted machine whose console is a string in and a string out.
struct Booted {
  TestMachine m;
  std::string console_out, console_err;
  std::string console_in;
  // Index in console_in of the next byte to hand out; it moves forward only.
  size_t console_read = 0;
  // Counts calls of the input callback, including one that finds the input used up and returns 0.
  int input_deliveries = 0;
  // Declared last on purpose: members are built in order, and the callbacks given to it write to
  // the strings and counters above, which must exist before it boots and outlive it.
  sim::System sys;

  explicit Booted(const std::string& disk = "", const std::string& input = "")
      : console_in(input), sys(m, boot(disk)) {}

  // The callbacks capture this, so a Booted must stay at its address for as long as its system
  // lives.
  sim::BootOptions boot(const std::string& disk) {
    sim::BootOptions o;
    if (!disk.empty()) o.disks = {disk};
    o.console.output = [this](const uint8_t* b, size_t n) { console_out.append(reinterpret_cast<const char*>(b), n); };
    o.console.error_output = [this](const uint8_t* b, size_t n) {
      console_err.append(reinterpret_cast<const char*>(b), n);
    };
    // Hands out the input a few bytes at a time, as a terminal hands out lines.
    o.console.input = [this](uint8_t* b, size_t max) {
      // Takes the least of the room offered, what is left and 5. With 18 bytes of input the
      // deliveries are 5, 5, 5, 3 and then 0, which marks the end.
      size_t n = std::min({max, console_in.size() - console_read, size_t(5)});
      std::copy_n(console_in.begin() + long(console_read), n, b);
      console_read += n;
      ++input_deliveries;
      return n;
    };
    return o;
  }

  // A probe driver serving type, registered and ready.
  sim::Process& driver(const std::string& type = "probe") {
    sim::Process& p = m.load(guest_image("probe_driver"));
    Bytes name(type.begin(), type.end());
    name.push_back(0);
    // The type name goes into the guest's memory with its NUL before the process starts, so it is
    // there when the driver first runs. The run that follows lets the driver register and settle
    // waiting for calls.
    p.write(p.symbol("fs_type"), name);
    m.start(p);
    m.run();
    EXPECT_TRUE(p.ready_for_rpc());
    return p;
  }

  Decoded vfs(const std::string& name, const std::vector<Value>& fields) { return vfs_raw(name, encode(name, fields)); }
  // Sends the bytes as they are, so a test can send a request that the encoder would not produce;
  // vfs is the same path with a well-formed one.
  Decoded vfs_raw(const std::string& name, const Bytes& request) {
    Bytes reply = m.rpc_from_host(kVfs, name, request);
    // The reply to register_fs is decoded with the layout of a mount reply.
    return sim::protocol::decode(name == "register_fs" ? "mount" : name, kVfs, true, reply);
  }
  static Bytes encode(const std::string& name, const std::vector<Value>& fields) {
    return sim::protocol::encode(name, kVfs, false, fields);
  }
  // Returns the error word, 0 for success. An incomplete reply fails the test and gives 999, which
  // no case expects as an error.
  int32_t mount(const std::string& type, const std::string& file, const std::string& path) {
    Decoded d = vfs("mount", {Value::str(type), Value::str(file), Value::str(path)});
    EXPECT_TRUE(d.complete()) << d.error;
    return d.complete() ? d.num("error") : 999;
  }
  Decoded open(const std::string& path) { return vfs("open", {Value::str(path)}); }

  // Goes straight to the device driver, past the VFS server, as a client does once an open has
  // given it the driver's pid and handle.
  Decoded device(const std::string& name, const std::vector<Value>& fields) {
    Bytes reply = m.rpc_from_host(sys.devices_pid, name, sim::protocol::encode(name, sys.devices_pid, false, fields));
    return sim::protocol::decode(name, sys.devices_pid, true, reply);
  }
  // Size and position are signed 32-bit on the wire, so 0x7FFFFFFF is the furthest position a read
  // can name.
  Decoded read(uint32_t handle, int32_t size, int32_t pos) {
    return device("read", {Value::ptr(handle), Value::num(size), Value::num(pos)});
  }
  std::string read_text(uint32_t handle, int32_t size, int32_t pos) {
    Decoded d = read(handle, size, pos);
    EXPECT_TRUE(d.complete()) << d.error;
    const Bytes& b = d.bytes("data");
    return std::string(b.begin(), b.end());
  }
};

// ---------------------------------------------------------------------------------------
// Resolving an open: the longest mount that holds the path, and the name the driver gets.

struct OpenCase {
  const char* path;
  const char* mount;  // the mount that must serve it
  const char* name;   // what its driver must receive
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.path; }

class Resolve : public testing::TestWithParam<OpenCase> {};

// Mounts one driver at three nested places, opens a single path and reads back from the driver's
// memory which mount was chosen and which name arrived.
TEST_P(Resolve, LongestMountAtAPathBoundaryGetsTheRestOfThePath) {
  Booted b;
  sim::Process& drv = b.driver();
  // Mount k answers with fs handle 0x1000 * k.
  std::map<std::string, uint32_t> fs;
  // The order is neither shortest nor longest first, so picking the first or the latest match
  // would fail some cases: for /mnt/docs/a.txt the first match is /mnt and the latest is /, while
  // /mnt/docs is right.
  for (const char* at : {"/mnt", "/mnt/docs/", "/"}) {
    ASSERT_EQ(b.mount("probe", "/dev/console", at), 0) << at;
    // The driver's mounts counter is read just after each mount, so /mnt gets 0x1000, /mnt/docs
    // 0x2000 and / 0x3000. The key drops the trailing slash, because the cases name that mount
    // without it.
    fs[std::string(at) == "/mnt/docs/" ? "/mnt/docs" : at] = drv.read32(drv.symbol("mounts")) * 0x1000;
  }
  const OpenCase& c = GetParam();
  Decoded d = b.open(c.path);
  ASSERT_TRUE(d.complete()) << d.error;
  EXPECT_EQ(d.num("error"), 0);
  EXPECT_EQ(d.num("pid"), drv.pid());
  EXPECT_EQ(drv.read_string(drv.symbol("last_open_path")), c.name);
  EXPECT_EQ(drv.read32(drv.symbol("last_open_fs")), fs.at(c.mount));
  // The driver forms a handle from its fs handle plus its count of opens, so a handle altered on
  // the way, or one from another mount, would not match.
  EXPECT_EQ(d.ptr("handle"), fs.at(c.mount) + drv.read32(drv.symbol("opens"))) << "the driver's handle, unchanged";
  EXPECT_TRUE(b.m.unreleased_buffers().empty());
  EXPECT_TRUE(b.m.faults().empty());
}

// The boundary cases turn on the character after the prefix: /mnt/docsx/a starts with the bytes of
// /mnt/docs, but an x follows where a slash or the end is needed, so it falls back to /mnt with
// the name docsx/a. Opening a mount point itself, with or without its slash, gives an empty name.
INSTANTIATE_TEST_SUITE_P(
    Paths, Resolve,
    testing::Values(OpenCase{"/mnt/a.txt", "/mnt", "a.txt"}, OpenCase{"/mnt/docs/a.txt", "/mnt/docs", "a.txt"},
                    OpenCase{"/mnt/docs/sub/b", "/mnt/docs", "sub/b"}, OpenCase{"/mnt/docsx/a", "/mnt", "docsx/a"},
                    OpenCase{"/mnt/docs", "/mnt/docs", ""}, OpenCase{"/mnt/", "/mnt", ""}, OpenCase{"/mnt", "/mnt", ""},
                    OpenCase{"/mntx", "/", "mntx"}, OpenCase{"/other/b", "/", "other/b"}, OpenCase{"/", "/", ""}));

TEST(Vfs, DevicesAreMountedAtBoot) {
  Booted b;
  Decoded d = b.open("/dev/console");
  ASSERT_TRUE(d.complete());
  EXPECT_EQ(d.num("error"), 0);
  EXPECT_EQ(d.num("pid"), b.sys.devices_pid);
  EXPECT_EQ(d.ptr("handle"), DeviceDriver::kConsoleFile);
  Decoded missing = b.open("/dev/nothing");
  // The path lies under the /dev mount, so the server finds a driver and passes its refusal
  // through; a path on no mount would give kNoMount.
  EXPECT_EQ(missing.num("error"), 1) << "the driver's own error word";
  EXPECT_EQ(missing.ptr("handle"), 0u);
  EXPECT_EQ(b.open("/dev/disk0").num("error"), 1) << "no disk was given";
}

// A driver's "mount" handler that opens its own file through the VFS server before it answers:
// the server serves that open while the mount waits.
TEST(Vfs, ADriverOpensItsFileWhileItsMountIsPending) {
  Booted b;
  sim::Process& drv = b.driver();
  ASSERT_EQ(b.mount("probe", "/dev/console", "/mnt"), 0);
  EXPECT_EQ(drv.read_string(drv.symbol("last_mount_file")), "/dev/console");
  // Three words that the driver keeps from its own open: the error, the handle and the pid of the
  // driver that serves the file.
  uint32_t backing = drv.symbol("backing");
  EXPECT_EQ(drv.read32(backing), 0u);
  EXPECT_EQ(drv.read32(backing + 4), DeviceDriver::kConsoleFile);
  EXPECT_EQ(drv.read32(backing + 8), uint32_t(b.sys.devices_pid));
  // The first entry is the /dev mount made at boot, the second the one just added.
  ASSERT_EQ(b.sys.vfs.mounts().size(), 2u);
  EXPECT_EQ(b.sys.vfs.mounts()[1].fs, 0x1000u);

  // A driver whose own open fails passes its error word on, and nothing is mounted.
  EXPECT_EQ(b.mount("probe", "/nowhere/file", "/other"), vfs_error::kNoMount);
  // Had the failed mount been kept, this open would have reached the probe driver instead of
  // finding no mount.
  EXPECT_EQ(b.open("/other/x").num("error"), vfs_error::kNoMount);
  EXPECT_TRUE(b.m.unreleased_buffers().empty());
}

// A guest client, through the library's own builder and reader.
TEST(Vfs, AGuestClientOpensThroughTheServer) {
  Booted b;
  sim::Process& client = b.m.load(guest_image("fs_messages"));
  uint32_t scratch = client.map_scratch(1);
  client.write(scratch, Bytes{'/', 'd', 'e', 'v', '/', 'c', 'o', 'n', 's', 'o', 'l', 'e', 0});
  // Fills 16 bytes although the result takes 12, so a write past the result's end shows in the
  // last four.
  client.write(scratch + 64, Bytes(16, 0xA5));
  EXPECT_EQ(b.m.call(client, "open_through_vfs", {scratch, scratch + 64}), 0u);
  // Little-endian words: error 0, handle 1 for the console, then the device driver's pid, whose
  // value is taken to fit in one byte. The four 0xA5 bytes must survive.
  EXPECT_EQ(client.read(scratch + 64, 16),
            (Bytes{0, 0, 0, 0, 1, 0, 0, 0, uint8_t(b.sys.devices_pid), 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5}));
  EXPECT_TRUE(b.m.unreleased_buffers().empty());
}

// ---------------------------------------------------------------------------------------
// The server's own error words.

struct ErrorCase {
  const char* name;
  // Gets a freshly booted machine, so a case has to make any driver or mount it needs.
  std::function<int32_t(Booted&)> provoke;  // the error word that came back
  int32_t error;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class VfsError : public testing::TestWithParam<ErrorCase> {};

TEST_P(VfsError, AnswersItsOwnErrorWord) {
  Booted b;
  EXPECT_EQ(GetParam().provoke(b), GetParam().error);
  EXPECT_TRUE(b.m.unreleased_buffers().empty());
}

// For requests the server must reject: besides the error word, it checks that no handle or pid
// comes back with it.
int32_t raw_open(Booted& b, const Bytes& request) {
  Decoded d = b.vfs_raw("open", request);
  EXPECT_TRUE(d.complete()) << d.error;
  EXPECT_EQ(d.ptr("handle"), 0u);
  EXPECT_EQ(d.num("pid"), 0);
  return d.num("error");
}

int32_t raw_mount(Booted& b, const Bytes& request) { return b.vfs_raw("mount", request).num("error"); }

// A driver that has died: its mount stays, but nothing is sent to it.
int32_t after_the_driver_died(Booted& b, const std::function<int32_t(Booted&)>& then) {
  sim::Process& drv = b.driver();
  EXPECT_EQ(b.mount("probe", "/dev/console", "/mnt"), 0);
  EXPECT_THROW(b.m.rpc_from_host(drv.pid(), "die", {}), sim::GuestError);
  EXPECT_FALSE(drv.alive());
  return then(b);
}

// The first group sends well-formed requests with unusable paths or types; MountPathTaken asks for
// /dev/, which must count as the same place as /dev. The malformed ones are raw bytes, each string
// being a 4-byte little-endian length that counts the NUL, then the characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, VfsError,
    testing::Values(
        ErrorCase{"PathOnNoMount", [](Booted& b) { return b.open("/nowhere/a").num("error"); }, vfs_error::kNoMount},
        ErrorCase{"PrefixThatIsNotAPathBoundary", [](Booted& b) { return b.open("/devices").num("error"); },
                  vfs_error::kNoMount},
        ErrorCase{"RelativePath", [](Booted& b) { return b.open("dev/console").num("error"); }, vfs_error::kNoMount},
        ErrorCase{"UnregisteredType", [](Booted& b) { return b.mount("nofs", "/dev/console", "/mnt"); },
                  vfs_error::kUnknownType},
        ErrorCase{"RelativeMountPath", [](Booted& b) { return b.mount("devfs", "", "mnt"); }, vfs_error::kBadPath},
        ErrorCase{"MountPathTaken", [](Booted& b) { return b.mount("devfs", "", "/dev/"); }, vfs_error::kPathTaken},
        ErrorCase{"LengthPastTheRequest",
                  [](Booted& b) {
                    // The length claims 10 bytes but 3 follow.
                    return raw_open(b, {10, 0, 0, 0, '/', 'a', 0});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"NegativeLength",
                  [](Booted& b) {
                    // Read as signed the length is -1, and read as unsigned it is about 4 GiB;
                    // either way it must be rejected before it is used.
                    return raw_open(b, {0xFF, 0xFF, 0xFF, 0xFF, '/', 0});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"StringWithoutItsNul",
                  [](Booted& b) {
                    // The length fits the bytes present, but the last byte it covers is b instead
                    // of the NUL.
                    return raw_open(b, {3, 0, 0, 0, '/', 'a', 'b'});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"NulInsideTheString",
                  [](Booted& b) {
                    // The length of 6 ends on a NUL, yet another stands before it, so the text
                    // would end earlier than the length says.
                    return raw_open(b, {6, 0, 0, 0, '/', 'd', 'e', 'v', 0, 0});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"BytesAfterTheLastField",
                  [](Booted& b) {
                    // The string is complete at length 2; the 7 after it belongs to no field.
                    return raw_open(b, {2, 0, 0, 0, '/', 0, 7});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"EmptyRequest", [](Booted& b) { return raw_open(b, {}); }, vfs_error::kMalformed},
        ErrorCase{"MountMissingItsPath",
                  [](Booted& b) {
                    // Two whole strings, where mount needs three: type, file and path.
                    return raw_mount(b, {2, 0, 0, 0, 'x', 0, 2, 0, 0, 0, 'y', 0});
                  },
                  vfs_error::kMalformed},
        ErrorCase{"OpenOnADeadDriver",
                  [](Booted& b) {
                    return after_the_driver_died(b, [](Booted& b) { return b.open("/mnt/a").num("error"); });
                  },
                  vfs_error::kDriverGone},
        ErrorCase{"MountOfADeadDriversType",
                  [](Booted& b) {
                    // Uses a free path and a file that opens, so the dead driver is the one thing
                    // that can fail the mount.
                    return after_the_driver_died(b, [](Booted& b) { return b.mount("probe", "/dev/console", "/m2"); });
                  },
                  vfs_error::kDriverGone}),
    [](const testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// A driver's reply out of form: the server answers its own word for it, never the driver's.

// A native driver of type "stub" whose "mount" and "open" replies are the bytes it is given.
struct StubDriver : sim::NativeService {
  Bytes mount_reply, open_reply;
  void on_call(sim::Machine&, std::shared_ptr<sim::Call> call) override {
    // Answers at once, inside the call; any call not named mount gets the open reply.
    call->reply(call->name() == "mount" ? mount_reply : open_reply);
  }
};

// Eight bytes: error 0 and fs handle 0x1000.
const Bytes kMountReply = sim::protocol::encode("mount", sim::protocol::Server::driver, true,
                                                {Value::num(0), Value::ptr(0x1000)});
// Twelve bytes: error 0, handle 0x2000 and pid 0. The client must still receive the stub's real
// pid, so the server has to fill that word in itself.
const Bytes kOpenReply = sim::protocol::encode("open", sim::protocol::Server::driver, true,
                                               {Value::num(0), Value::ptr(0x2000), Value::num(0)});

// Keeps the first n bytes; n must not exceed the length.
Bytes cut(Bytes b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }
Bytes longer(Bytes b) {
  b.push_back(7);
  return b;
}

struct ReplyCase {
  const char* name;
  Bytes mount_reply, open_reply;
  // Where mount_error is not 0 the test stops before the open, so open_error is not looked at.
  int32_t mount_error, open_error;  // what the server answers its client
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class DriverReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(DriverReply, OutOfFormIsTheServersOwnWord) {
  const ReplyCase& c = GetParam();
  Booted b;
  StubDriver stub;
  stub.mount_reply = c.mount_reply;
  stub.open_reply = c.open_reply;
  int pid = b.m.add_native(&stub);
  // Registers from the host on the stub's behalf, since the stub makes no calls of its own.
  Decoded registered = b.vfs("register_fs", {Value::str("stub"), Value::num(pid)});
  ASSERT_TRUE(registered.complete()) << registered.error;
  ASSERT_EQ(registered.num("error"), 0);
  EXPECT_EQ(b.mount("stub", "/dev/console", "/s"), c.mount_error);
  // The count includes the /dev mount from boot, hence 2 with the stub's mount and 1 without.
  EXPECT_EQ(b.sys.vfs.mounts().size(), c.mount_error == 0 ? 2u : 1u) << "only a mount answered in form is kept";
  if (c.mount_error != 0) return;
  Decoded d = b.open("/s/a");
  ASSERT_TRUE(d.complete()) << d.error;
  EXPECT_EQ(d.num("error"), c.open_error);
  // After a bad reply the client must get zeros, not the parts of the reply that could be read:
  // OpenShort still contains the valid handle 0x2000.
  EXPECT_EQ(d.ptr("handle"), c.open_error == 0 ? 0x2000u : 0u);
  EXPECT_EQ(d.num("pid"), c.open_error == 0 ? pid : 0);
}

// Cutting the mount reply to 4 bytes leaves an error word of 0 with no handle, and cutting the
// open reply to 8 loses just the pid. Both begin with a success word, so the server has to check
// the whole form before it believes that word.
INSTANTIATE_TEST_SUITE_P(
    Replies, DriverReply,
    testing::Values(ReplyCase{"InForm", kMountReply, kOpenReply, 0, 0},
                    ReplyCase{"MountShort", cut(kMountReply, 4), kOpenReply, vfs_error::kDriverGone, 0},
                    ReplyCase{"MountTooLong", longer(kMountReply), kOpenReply, vfs_error::kDriverGone, 0},
                    ReplyCase{"MountEmpty", {}, kOpenReply, vfs_error::kDriverGone, 0},
                    ReplyCase{"OpenShort", kMountReply, cut(kOpenReply, 8), 0, vfs_error::kDriverGone},
                    ReplyCase{"OpenTooLong", kMountReply, longer(kOpenReply), 0, vfs_error::kDriverGone},
                    ReplyCase{"OpenEmpty", kMountReply, {}, 0, vfs_error::kDriverGone}),
    [](const testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// The devices.

// A host file of this test process's own: ctest runs the cases of one program side by side.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + "/" + name + "." + std::to_string(::getpid());
}

// Writes the text without a NUL, so the file is as long as the text; the caller removes it.
std::string small_file(const std::string& name, const char* text) {
  std::string path = temp_path(name);
  FILE* f = fopen(path.c_str(), "wb");
  fputs(text, f);
  fclose(f);
  return path;
}

// A sparse file of 3 GiB with marks where the protocol's positions end.
struct SparseDisk {
  // Sparse, so the 3 GiB take almost no room on the host; the two marks are the only data written.
  std::string path = temp_path("sparse_disk");
  static constexpr uint64_t kSize = 3ull << 30;
  static constexpr int64_t kLast = 0x7FFFFFFF;  // the largest position a request can name
  SparseDisk() {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(kSize)), 0);
    const char head[] = "first bytes", tail[] = "end of the signed range!";
    EXPECT_EQ(::pwrite(fd, head, 11, 0), 11);
    // The mark is 24 bytes long and starts 23 before kLast, so its final character, the
    // exclamation mark, sits exactly at kLast.
    EXPECT_EQ(::pwrite(fd, tail, 24, off_t(kLast - 23)), 24);
    ::close(fd);
  }
  ~SparseDisk() { std::filesystem::remove(path); }
};

TEST(Disk, ReadsAtTheEndOfTheSignedRangeOfALargeSparseFile) {
  SparseDisk disk;
  // Declared after the disk, so the machine is gone before the file is removed.
  Booted b(disk.path);
  Decoded d = b.open("/dev/disk0");
  ASSERT_EQ(d.num("error"), 0);
  uint32_t h = d.ptr("handle");
  EXPECT_EQ(b.read_text(h, 11, 0), "first bytes");
  // The read that ends at the last position a request can name.
  EXPECT_EQ(b.read_text(h, 24, int32_t(SparseDisk::kLast - 23)), "end of the signed range!");
  // The read starts on the last position that can be named and runs beyond it: one byte of the
  // mark, then three zeros from the hole. The explicit length 4 keeps those zeros in the expected
  // string.
  EXPECT_EQ(b.read_text(h, 4, int32_t(SparseDisk::kLast)), std::string("!\0\0\0", 4)) << "the file goes on past it";
}

// A read moves at most the device's cap, however much the file holds past it.
TEST(Disk, TheLargestReadOfAFileLargerThanTheCapGivesExactlyTheCap) {
  std::string path = temp_path("past_the_cap");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The file runs 1 MiB beyond the cap, so the count is limited by the cap and not by the end of
  // the file.
  EXPECT_EQ(::ftruncate(fd, off_t(DeviceDriver::kMaxTransfer) + (1 << 20)), 0);
  // The marks touch on either side of the cap: the transfer must end with the first and contain
  // nothing of the second.
  EXPECT_EQ(::pwrite(fd, "last", 4, off_t(DeviceDriver::kMaxTransfer) - 4), 4);
  EXPECT_EQ(::pwrite(fd, "past", 4, off_t(DeviceDriver::kMaxTransfer)), 4);
  ::close(fd);
  {
    // The inner scope ends the machine before the file is removed.
    Booted b(path);
    Decoded d = b.read(b.open("/dev/disk0").ptr("handle"), 0x7FFFFFFF, 0);
    ASSERT_TRUE(d.complete()) << d.error;
    EXPECT_EQ(d.num("count"), DeviceDriver::kMaxTransfer);
    const Bytes& data = d.bytes("data");
    ASSERT_EQ(data.size(), size_t(DeviceDriver::kMaxTransfer));
    EXPECT_EQ(std::string(data.end() - 4, data.end()), "last");
  }
  std::filesystem::remove(path);
}

struct ReadCase {
  const char* name;
  int32_t size, pos;
  const char* bytes;  // what comes back; its length is the count
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class DiskRead : public testing::TestWithParam<ReadCase> {};

// The disk holds ten bytes, so positions 0 to 9 have data and 10 is the end.
TEST_P(DiskRead, GivesTheTrueCount) {
  std::string path = small_file("small_disk", "0123456789");
  Booted b(path);
  uint32_t h = b.open("/dev/disk0").ptr("handle");
  const ReadCase& c = GetParam();
  Decoded d = b.read(h, c.size, c.pos);
  ASSERT_TRUE(d.complete()) << d.error;
  // No bytes may follow the last field, so the reply carries exactly what its count says.
  EXPECT_EQ(d.trailing, 0u);
  EXPECT_EQ(std::string(d.bytes("data").begin(), d.bytes("data").end()), c.bytes);
  std::filesystem::remove(path);
}

// A read across the end is shortened: 8 bytes from position 6 give the 4 that are left. Negative
// sizes and positions give an empty read with a complete reply, and a huge size is no error
// either.
INSTANTIATE_TEST_SUITE_P(Cases, DiskRead,
                         testing::Values(ReadCase{"Inside", 4, 3, "3456"}, ReadCase{"ToTheEnd", 4, 6, "6789"},
                                         ReadCase{"AcrossTheEnd", 8, 6, "6789"}, ReadCase{"AtTheEnd", 1, 10, ""},
                                         ReadCase{"OnePastTheEnd", 1, 11, ""}, ReadCase{"SizeZero", 0, 0, ""},
                                         ReadCase{"NegativeSize", -1, 0, ""}, ReadCase{"NegativePosition", 4, -1, ""},
                                         ReadCase{"LargestSize", 0x7FFFFFFF, 0, "0123456789"}),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(Disk, SeveralDisksServeTheirFilesInOrder) {
  std::string first = small_file("first_disk", "one"), second = small_file("second_disk", "two");
  TestMachine m;
  sim::BootOptions o;
  // The place in this list gives the device number: the first file is disk0, the second disk1.
  o.disks = {first, second};
  sim::System sys(m, o);
  for (auto [path, want] : {std::pair{"/dev/disk0", "one"}, {"/dev/disk1", "two"}}) {
    Bytes reply = m.rpc_from_host(kVfs, "open", Booted::encode("open", {Value::str(path)}));
    Decoded d = sim::protocol::decode("open", kVfs, true, reply);
    ASSERT_EQ(d.num("error"), 0) << path;
    // Asks for 8 bytes of a 3-byte file, so the text that returns is the whole file.
    Bytes data = m.rpc_from_host(sys.devices_pid, "read",
                                 sim::protocol::encode("read", sys.devices_pid, false,
                                                       {Value::ptr(d.ptr("handle")), Value::num(8), Value::num(0)}));
    EXPECT_EQ(sim::protocol::decode("read", sys.devices_pid, true, data).text("data"), want) << path;
  }
  // One number past the last disk gets the driver's own error word, as any unknown device does.
  Bytes none = m.rpc_from_host(kVfs, "open", Booted::encode("open", {Value::str("/dev/disk2")}));
  EXPECT_EQ(sim::protocol::decode("open", kVfs, true, none).num("error"), 1);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

TEST(Disk, IsNeverWrittenAndAMissingFileIsAClearError) {
  std::string path = small_file("read_only_disk", "keep");
  {
    Booted b(path);
    uint32_t h = b.open("/dev/disk0").ptr("handle");
    Decoded w = b.device("write", {Value::ptr(h), Value::num(2), Value::num(0), Value::ary({'n', 'o'})});
    // A refused write shows as a count of 0; the file is then read from the host to confirm that
    // nothing changed.
    EXPECT_EQ(w.num("count"), 0);
  }
  FILE* f = fopen(path.c_str(), "rb");
  char back[8] = {};
  // Asks for 8 bytes and must get 4, so a file that had grown would be noticed. The zeroed buffer
  // also ends the text for the comparison below.
  EXPECT_EQ(fread(back, 1, sizeof back, f), 4u);
  fclose(f);
  EXPECT_STREQ(back, "keep");
  std::filesystem::remove(path);
  // A disk that cannot be found stops the boot with an exception instead of leaving a machine
  // without it.
  EXPECT_THROW(Booted b(path), std::runtime_error);
}

TEST(Console, WritesGoOutAndReadsTakeTheInputByPosition) {
  Booted b("", "line one\nline two\n");
  uint32_t h = b.open("/dev/console").ptr("handle");
  Decoded w = b.device("write", {Value::ptr(h), Value::num(3), Value::num(0), Value::ary({'h', 'i', '\n'})});
  EXPECT_EQ(w.num("count"), 3);
  EXPECT_EQ(b.console_out, "hi\n");
  uint32_t err = b.open("/dev/stderr").ptr("handle");
  EXPECT_EQ(b.device("write", {Value::ptr(err), Value::num(2), Value::num(0), Value::ary({'!', '\n'})}).num("count"),
            2);
  EXPECT_EQ(b.console_err, "!\n");
  EXPECT_EQ(b.console_out, "hi\n");
  EXPECT_EQ(b.read(err, 10, 0).num("count"), 0) << "nothing to read there";
  // A writer 2 GiB into its output sends a position that has wrapped: the output goes on.
  for (uint32_t to : {h, err})
    EXPECT_EQ(b.device("write", {Value::ptr(to), Value::num(1), Value::num(INT32_MIN), Value::ary({'>'})}).num("count"),
              1);
  // Each stream has gained one character, and neither took the other's.
  EXPECT_EQ(b.console_out + b.console_err, "hi\n>!\n>");
  // Answered without asking for input: the count of deliveries is still 1 after the next read.
  EXPECT_EQ(b.read(h, 10, -1).num("count"), 0) << "no input lies before its start";

  // What has come in is there; only a read past it waits for more, and then for one delivery.
  EXPECT_EQ(b.read_text(h, 100, 0), "line ");
  EXPECT_EQ(b.input_deliveries, 1);
  EXPECT_EQ(b.read_text(h, 3, 2), "ne ") << "a position moved back reads the same bytes again";
  EXPECT_EQ(b.input_deliveries, 1);
  // Position 5 is the end of what has arrived, so a second delivery is needed and brings bytes 5
  // to 9.
  EXPECT_EQ(b.read_text(h, 100, 5), "one\nl");
  // Ten bytes are in and position 12 lies beyond them. The third delivery brings bytes 10 to 14,
  // and the read gives those from 12 on.
  EXPECT_EQ(b.read_text(h, 100, 12), "e t") << "a position past the input waits until the input reaches it";
  EXPECT_EQ(b.read_text(h, 100, 15), "wo\n");
  EXPECT_EQ(b.read_text(h, 100, 18), "") << "count 0 at the end of the input";
  // Four deliveries brought the 18 bytes and the fifth returned 0, which is how the end became
  // known.
  EXPECT_EQ(b.input_deliveries, 5);
  // All input is kept, so an early position can still be read after the end, now in one piece.
  EXPECT_EQ(b.read_text(h, 100, 3), "e one\nline two\n");
}

TEST(Devices, CheckEveryHandle) {
  Booted b("", "input");
  // The handle of disk 0 has the right form but no disk was given to this machine, so it must be
  // refused like the invented ones.
  for (uint32_t bad : {0u, 4u, 0xC0000000u, DeviceDriver::disk_file(0)}) {
    EXPECT_EQ(b.read(bad, 4, 0).num("count"), 0) << bad;
    EXPECT_EQ(b.device("write", {Value::ptr(bad), Value::num(1), Value::num(0), Value::ary({'x'})}).num("count"), 0);
  }
  EXPECT_EQ(b.console_out + b.console_err, "");
  // A read on a bad handle must not take input that a later read of the console is due.
  EXPECT_EQ(b.input_deliveries, 0);
  // Sent straight to the driver with an fs handle, 7, that the VFS server would not have passed.
  // The name is a real device, so the handle is what must fail.
  Decoded wrong_fs = b.device("open", {Value::str("console"), Value::ptr(7)});
  EXPECT_EQ(wrong_fs.num("error"), 1);
  EXPECT_EQ(wrong_fs.ptr("handle"), 0u);
}

}  // namespace
