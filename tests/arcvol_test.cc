// arcvol, the archive driver, run as i386 code on the booted machine: archives written at test
// time by GNU tar, Python's tarfile, bsdtar and busybox read back through it; its index read out
// of its memory; archives cut short or sized past the signed range; forged requests and handles;
// a heap that has no pages left; archive reads that deliver less than asked; clients, and threads
// of one client on one handle, reading one archive at once; and archives cut at every block
// through the front end's cat and mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "front/host_file.h"
#include "front/tar_index.h"
#include "front/tar_tree.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/recording_driver.h"
#include "services/system.h"

namespace {

namespace fs = std::filesystem;
namespace proto = sim::protocol;
using proto::Decoded;
using proto::Value;
using sim::Bytes;

constexpr int kVfs = proto::kVfsPid;
constexpr int32_t kNotFound = 1, kNoArchive = 2;
// The records the driver hands out, as it lays them out: tar_file, open_file_info, FILE, and
// the handle set that remembers the open-file records.
constexpr uint32_t kEntryPos = 0, kEntryName = 4, kEntryDev = 104, kEntryNext = 108;
constexpr uint32_t kInfoFile = 0, kInfoBasePos = 4;
constexpr uint32_t kStreamPos = 8;
constexpr uint32_t kHandleSetSlots = 0, kHandleSetCapacity = 4, kHandleSetCount = 8;
constexpr uint32_t kRpcCall = 15, kRpcRegisterFunc = 16, kPthreadExit = 19, kGetpid = 6, kSerialPrint = 11,
                   kMarkAsInit = 21;
constexpr int32_t kLastPosition = INT32_MAX;

const Bytes kNotFoundReply = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kEmptyReadReply = {0, 0, 0, 0};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void spill(const fs::path& file, const Bytes& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
}

// The archive's bytes at [at, at + size), zeros where the file has none: what a "read" there
// must carry.
Bytes archive_bytes(const fs::path& archive, int64_t at, int32_t size) {
  Bytes out(size_t(size), 0);
  std::ifstream in(archive, std::ios::binary);
  if (at >= 0 && in.seekg(at)) in.read(reinterpret_cast<char*>(out.data()), size);
  return out;
}

// A directory of its own for one test, removed with all it holds.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "arcvol_test.XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Runs a shell command in dir: "" when it succeeded, else the command and what it printed.
std::string shell(const fs::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.string() + "' && { " + command + " ; } >shell.log 2>&1";
  if (std::system(full.c_str()) == 0) return "";
  return "`" + command + "` failed:\n" + text_of(slurp(dir / "shell.log"));
}

const std::string kTarfileScript = std::string(SOURCE_DIR) + "/tests/tarfile_archive.py";

// A member as Python's tarfile reads the archive: an independent account of where each member's
// data lies and what it is called.
struct Listed {
  int64_t data = 0;
  uint32_t size = 0;
  bool regular = false;
  std::string name;  // the whole name, long names resolved
};

std::vector<Listed> list_with_tarfile(const fs::path& archive) {
  std::vector<Listed> out;
  std::string command = "python3 '" + kTarfileScript + "' list '" + archive.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    Listed l;
    int regular = 0;
    in >> l.data >> l.size >> regular;
    l.regular = regular;
    std::getline(in, l.name);
    l.name.erase(0, 1);  // the space before it
    out.push_back(l);
  }
  pclose(p);
  return out;
}

// The name field of the header before the data at data: what the driver keeps, its first 99
// bytes at most.
std::string name_field(const fs::path& archive, int64_t data) {
  Bytes field = archive_bytes(archive, data - 512, 100);
  std::string name(field.begin(), field.end());
  return name.substr(0, std::min(name.find('\0'), size_t(99)));
}

// An entry of the driver's index, read from its memory.
struct Entry {
  int32_t pos;
  std::string name;
  uint32_t dev;
  bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os) { *os << e.pos << " " << e.name; }

// The machine booted with arcvol ready and the archive at /dev/disk0; requests are sent from
// the host as the VFS server and clients send them.
struct Booted {
  // Most of these tests need under 3.2 M instructions; those that read megabytes or index
  // thousands of members add what that costs (the benchmark's figures, rounded up).
  static constexpr uint64_t kPerByteRead = 16, kPerMemberMounted = 12'500;
  static sim::MachineOptions defaults(uint64_t budget = kTestBudget) {
    return sim::MachineOptions{.instruction_budget = budget, .record_kernel_calls = true};
  }

  sim::Machine m;
  sim::System sys;
  sim::Process& arcvol;

  explicit Booted(const std::string& disk, sim::MachineOptions options = defaults())
      : m(on_test_machine(options)), sys(m, boot(disk)), arcvol(*sys.arcvol) {}

  sim::BootOptions boot(const std::string& disk) {
    sim::BootOptions o;
    if (!disk.empty()) o.disks = {disk};
    o.arcvol = sysroot_path("bin/arcvol");
    return o;
  }

  Decoded vfs(const std::string& name, const std::vector<Value>& fields) {
    Bytes reply = m.rpc_from_host(kVfs, name, proto::encode(name, kVfs, false, fields));
    return proto::decode(name, kVfs, true, reply);
  }
  // Through the VFS server, as arccat mounts: the server's error word.
  int32_t mount(const std::string& file = "/dev/disk0", const std::string& at = "/mnt") {
    Decoded d = vfs("mount", {Value::str("arcvol"), Value::str(file), Value::str(at)});
    EXPECT_TRUE(d.complete()) << d.error;
    return d.complete() ? d.num("error") : 999;
  }
  // The file-system handle of the last mount.
  uint32_t fs() const { return sys.vfs.mounts().back().fs; }
  // Through the VFS server, as fopen opens: error word, handle, driver pid.
  Decoded open(const std::string& member, const std::string& at = "/mnt") {
    Decoded d = vfs("open", {Value::str(at + "/" + member)});
    EXPECT_TRUE(d.complete()) << d.error;
    return d;
  }
  // An open that must succeed: its open-file handle.
  uint32_t opened(const std::string& member) {
    Decoded d = open(member);
    EXPECT_EQ(d.num("error"), 0) << member;
    EXPECT_EQ(d.num("pid"), arcvol.pid());
    return d.ptr("handle");
  }

  // Straight to arcvol, the reply as it came.
  Bytes to_arcvol(const std::string& name, const Bytes& request) {
    try {
      return m.rpc_from_host(arcvol.pid(), name, request);
    } catch (const sim::GuestError& e) {
      ADD_FAILURE() << e.what();
      return {};
    }
  }
  Bytes read(uint32_t handle, int32_t size, int32_t pos) {
    return to_arcvol("read", proto::encode("read", arcvol.pid(), false,
                                           {Value::ptr(handle), Value::num(size), Value::num(pos)}));
  }
  // A read whose reply must carry the size asked for: its bytes.
  Bytes read_data(uint32_t handle, int32_t size, int32_t pos) {
    Decoded d = proto::decode("read", arcvol.pid(), true, read(handle, size, pos));
    EXPECT_TRUE(d.complete()) << d.error;
    if (!d.complete()) return {};
    EXPECT_EQ(d.num("count"), size);
    EXPECT_EQ(d.trailing, 0u);
    return d.bytes("data");
  }
  // A member read in the chunks a client uses.
  Bytes read_whole(uint32_t handle, uint32_t size) {
    constexpr uint32_t kChunk = 64 << 10;
    Bytes out;
    for (uint32_t done = 0; done < size;) {
      int32_t n = int32_t(std::min(kChunk, size - done));
      Bytes part = read_data(handle, n, int32_t(done));
      if (part.size() != size_t(n)) break;
      out.insert(out.end(), part.begin(), part.end());
      done += uint32_t(n);
    }
    return out;
  }

  // The index walked from its head in arcvol's memory.
  std::vector<Entry> index(uint32_t head) const {
    std::vector<Entry> out;
    for (uint32_t e = head; e && out.size() < 100000; e = arcvol.read32(e + kEntryNext))
      out.push_back({int32_t(arcvol.read32(e + kEntryPos)), arcvol.read_string(e + kEntryName, 100),
                     arcvol.read32(e + kEntryDev)});
    return out;
  }

  // The streams arcvol opened: its "open" requests to the VFS server so far.
  int vfs_opens() const {
    int n = 0;
    for (const sim::KernelCall& k : m.kernel_calls())
      n += k.pid == arcvol.pid() && k.eax == kRpcCall && k.ebx == uint32_t(kVfs) &&
           arcvol.read_string(k.ecx, 16) == "open";
    return n;
  }
  // The open-file records arcvol has handed out.
  uint32_t open_records() const { return arcvol.read32(arcvol.symbol("_ZL10open_files") + kHandleSetCount); }

  // Nothing faulted, nothing reported, nothing held but the mount requests arcvol keeps.
  void expect_clean() const {
    for (const sim::Fault& f : m.faults()) ADD_FAILURE() << "fault: " << f.message();
    for (const sim::Report& r : m.reports()) ADD_FAILURE() << "process " << r.pid << ": " << r.text;
    for (const sim::Machine::HeldBuffer& b : m.held_buffers()) EXPECT_TRUE(sys.kept_by_design(b)) << b.text();
  }
  // The mount requests arcvol holds.
  std::vector<sim::Machine::HeldBuffer> kept_mounts() const {
    std::vector<sim::Machine::HeldBuffer> out;
    for (const sim::Machine::HeldBuffer& b : m.held_buffers())
      if (b.pid == arcvol.pid() && b.name == "mount") out.push_back(b);
    return out;
  }
};

// The index the host works out from the archive file, in the order arcvol links it.
std::vector<Entry> mirrored(const fs::path& archive, uint32_t dev) {
  std::vector<Entry> out;
  for (const sim::IndexedHeader& h : sim::index_headers(archive)) out.insert(out.begin(), {h.pos, h.name, dev});
  return out;
}

// ---------------------------------------------------------------------------------------
// Archives as real tar writers write them.

// The files an archive is made of, under src/ of a scratch directory.
struct Tree {
  std::vector<std::string> top;        // what the writer is given, in order
  std::map<std::string, Bytes> files;  // every regular file by its path under src/
};

Bytes pattern(size_t n, uint32_t seed, bool with_nuls) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = with_nuls && i % 5 == 0 ? 0 : uint8_t(gen());
  return b;
}

const std::string kName99 = std::string(99, 'n');
const std::string kName100 = std::string(100, 'h');
// 120 bytes with a slash where ustar can split it into prefix and name.
const std::string kName120 = std::string(59, 'p') + "/" + std::string(60, 'q');

Tree write_tree(const fs::path& src, bool long_names, uint32_t big) {
  Tree t;
  auto add = [&](const std::string& path, Bytes content, bool top = true) {
    spill(src / path, content);
    t.files[path] = std::move(content);
    if (top) t.top.push_back(path);
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a text member\n";
  add("text.txt", bytes_of(text));
  add("binary.bin", pattern(3000, 1, true));
  add("empty", {});
  add("block512", pattern(512, 2, false));
  add("block513", pattern(513, 3, false));
  add("dir/inner.txt", bytes_of("a file inside a directory\n"), false);
  t.top.push_back("dir");
  add(kName99, bytes_of("a name of 99 bytes\n"));
  if (long_names) {
    add(kName100, bytes_of("a name of 100 bytes, stored without its NUL\n"));
    add(kName120, bytes_of("a name of 120 bytes\n"), false);
    t.top.push_back(kName120.substr(0, 59));
  }
  add("twice.txt", bytes_of("the earlier copy\n"));
  if (big) add("big.bin", pattern(big, 4, true));
  return t;
}

// A tar writer: the command that writes a.tar from the members under src/, and the one that
// appends a member to it, when the writer can.
struct Writer {
  const char* name;
  const char* create;  // $MEMBERS stands for the member list, $TARFILE for the tarfile script
  const char* append;  // appends $MEMBERS; null when the writer cannot
  bool long_names;
  uint32_t big;  // bytes of a member this large, or 0 for none
};
void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

std::string expand(std::string command, const std::vector<std::string>& members) {
  std::string list;
  for (const std::string& m : members) list += " '" + m + "'";
  for (size_t at; (at = command.find("$MEMBERS")) != std::string::npos;) command.replace(at, 8, list);
  for (size_t at; (at = command.find("$TARFILE")) != std::string::npos;)
    command.replace(at, 8, "python3 '" + kTarfileScript + "'");
  return command;
}

// a.tar in the scratch directory, by GNU tar: members m0 to m{count - 1}, each holding its own
// name; names gets the members' names.
void write_numbered_archive(const Scratch& scratch, int count, std::vector<std::string>& names) {
  for (int i = 0; i < count; ++i) names.push_back("m" + std::to_string(i));
  for (const std::string& n : names) spill(scratch.dir / "src" / n, bytes_of(n));
  ASSERT_EQ(shell(scratch.dir, expand("tar --format=gnu -cf a.tar -C src $MEMBERS", names)), "");
}

constexpr uint32_t kBig = 3 << 20;

const Writer kWriters[] = {
    {"GnuTarGnu", "tar --format=gnu -cf a.tar -C src $MEMBERS", "tar --format=gnu -rf a.tar -C src $MEMBERS", true,
     kBig},
    {"GnuTarOldgnu", "tar --format=oldgnu -cf a.tar -C src $MEMBERS", "tar --format=oldgnu -rf a.tar -C src $MEMBERS",
     true, 0},
    {"GnuTarUstar", "tar --format=ustar -cf a.tar -C src $MEMBERS", "tar --format=ustar -rf a.tar -C src $MEMBERS",
     true, 0},
    {"GnuTarPosix", "tar --format=posix -cf a.tar -C src $MEMBERS", "tar --format=posix -rf a.tar -C src $MEMBERS",
     true, kBig},
    {"GnuTarV7", "tar --format=v7 -cf a.tar -C src $MEMBERS", "tar --format=v7 -rf a.tar -C src $MEMBERS", false, 0},
    {"TarfileGnu", "$TARFILE create gnu a.tar src $MEMBERS", "$TARFILE append gnu a.tar src $MEMBERS", true, 0},
    {"TarfilePax", "$TARFILE create pax a.tar src $MEMBERS", "$TARFILE append pax a.tar src $MEMBERS", true, 0},
    {"TarfileUstar", "$TARFILE create ustar a.tar src $MEMBERS", "$TARFILE append ustar a.tar src $MEMBERS", true, 0},
    {"Bsdtar", "bsdtar -cf a.tar -C src $MEMBERS", "bsdtar -rf a.tar -C src $MEMBERS", true, 0},
    {"BsdtarGnutar", "bsdtar --format=gnutar -cf a.tar -C src $MEMBERS", nullptr, true, 0},
    {"BusyboxTar", "busybox tar -cf a.tar -C src $MEMBERS", nullptr, true, 0},
};

class WrittenBy : public testing::TestWithParam<Writer> {
 protected:
  void SetUp() override {
    const Writer& w = GetParam();
    tree = write_tree(scratch.dir / "src", w.long_names, w.big);
    ASSERT_EQ(shell(scratch.dir, expand(w.create, tree.top)), "");
    if (w.append) {
      tree.files["twice.txt"] = bytes_of("the later copy, the one an open finds\n");
      spill(scratch.dir / "src/twice.txt", tree.files["twice.txt"]);
      ASSERT_EQ(shell(scratch.dir, expand(w.append, {"twice.txt"})), "");
    }
    archive = scratch.dir / "a.tar";
    listed = list_with_tarfile(archive);
    ASSERT_FALSE(listed.empty());
  }
  Scratch scratch;
  Tree tree;
  fs::path archive;
  std::vector<Listed> listed;
};

TEST_P(WrittenBy, EveryRegularMemberReadsBackByteForByte) {
  // Under the name its header's field holds, each name served from its last copy.
  std::map<std::string, const Listed*> served;
  int copies_of_twice = 0;
  for (const Listed& l : listed) {
    if (!l.regular) continue;
    served[name_field(archive, l.data)] = &l;
    copies_of_twice += l.name == "twice.txt";
  }
  EXPECT_EQ(copies_of_twice, GetParam().append ? 2 : 1);
  std::set<std::string> read_back;

  Booted b(archive, Booted::defaults(kTestBudget + Booted::kPerByteRead * GetParam().big));
  ASSERT_EQ(b.mount(), 0);
  for (const auto& [name, l] : served) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tree.files.count(l->name)) << "tarfile lists " << l->name;
    const Bytes& content = tree.files.at(l->name);
    ASSERT_EQ(l->size, content.size());
    uint32_t handle = b.opened(name);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(int64_t(b.arcvol.read32(handle + kInfoBasePos)), l->data) << "the data of its last copy";
    EXPECT_EQ(b.read_whole(handle, l->size), content);
    read_back.insert(l->name);
  }
  std::set<std::string> all;
  for (const auto& [path, content] : tree.files) all.insert(path);
  EXPECT_EQ(read_back, all) << "every regular file of the tree";
  if (GetParam().long_names) {
    EXPECT_TRUE(served.count(kName99));
    EXPECT_TRUE(served.count(kName100.substr(0, 99))) << "a full name field is cut at 99 bytes";
    EXPECT_FALSE(served.count(kName100));
  }
  b.expect_clean();
}

TEST_P(WrittenBy, IndexInMemoryIsTheHeaderWalk) {
  Booted b(archive);
  ASSERT_EQ(b.mount(), 0);
  std::vector<sim::Machine::HeldBuffer> kept = b.kept_mounts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(b.arcvol.read_string(kept[0].addr), "/dev/disk0");
  std::vector<Entry> index = b.index(b.fs());
  EXPECT_EQ(index, mirrored(archive, kept[0].addr)) << "every entry points at the mount request";
  // Each member tarfile finds has an entry at its data, under its header's name.
  for (const Listed& l : listed) {
    bool found = false;
    for (const Entry& e : index) found |= e.pos == l.data && e.name == name_field(archive, l.data);
    EXPECT_TRUE(found) << l.name << " at " << l.data;
  }
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Writers, WrittenBy, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// One small archive by GNU tar, for what a client sees of opens and reads.

struct Small {
  Scratch scratch;
  fs::path archive;
  Tree tree;
  Small() {
    tree = write_tree(scratch.dir / "src", true, 0);
    std::string error = shell(scratch.dir, expand("tar --format=gnu -cf a.tar -C src $MEMBERS", tree.top));
    EXPECT_EQ(error, "");
    archive = scratch.dir / "a.tar";
  }
  // The data offset of a member, as the host's walk finds it.
  int32_t pos_of(const std::string& name) const {
    std::vector<sim::IndexedHeader> index = sim::index_headers(archive);
    const sim::IndexedHeader* h = sim::served_entry(index, name);
    return h ? h->pos : -1;
  }
};

TEST(Open, AnAbsentNameRepliesNotFoundAndOpensNoStream) {
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  for (const char* name :
       {"missing", "text.tx", "text.txt2", "TEXT.TXT", "/text.txt", "./text.txt", "dir", "", "twice.txt/"}) {
    SCOPED_TRACE(name);
    int opens = b.vfs_opens();
    Bytes reply = b.to_arcvol("open",
                              proto::encode("open", b.arcvol.pid(), false, {Value::str(name), Value::ptr(b.fs())}));
    EXPECT_EQ(reply, kNotFoundReply) << "error 1, null, 0";
    Decoded d = b.open(name);
    EXPECT_EQ(d.num("error"), kNotFound);
    EXPECT_EQ(d.ptr("handle"), 0u);
    EXPECT_EQ(b.vfs_opens(), opens) << "no stream opened";
    EXPECT_EQ(b.open_records(), 0u);
  }
  // "dir" is no member, but "dir/" is the directory's own entry: opened like any other.
  b.opened("dir/");
  EXPECT_EQ(b.open_records(), 1u);
  b.expect_clean();
}

// A read at pos of size bytes carries the archive's bytes from the member's data on, wherever
// they lie: inside the member, past its end, past the archive's end (zeros).
struct ReadCase {
  const char* name;
  const char* member;
  std::function<int32_t(int32_t base, int64_t archive_size)> pos;
  int32_t size;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, CarriesTheArchiveBytesAtTheMembersDataPlusPos) {
  const ReadCase& c = GetParam();
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  uint32_t handle = b.opened(c.member);
  int32_t base = s.pos_of(c.member);
  int32_t pos = c.pos(base, int64_t(fs::file_size(s.archive)));
  int64_t at = int64_t(base) + pos;
  Bytes expected = at >= 0 && at <= kLastPosition ? archive_bytes(s.archive, at, c.size) : Bytes(size_t(c.size), 0);
  Bytes reply = b.read(handle, c.size, pos);
  Bytes want;
  put32(want, uint32_t(c.size));
  want.insert(want.end(), expected.begin(), expected.end());
  EXPECT_EQ(reply, want);
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Read,
    testing::Values(ReadCase{"AtTheStart", "text.txt", [](int32_t, int64_t) { return 0; }, 10},
                    ReadCase{"InsideTheMember", "binary.bin", [](int32_t, int64_t) { return 1234; }, 700},
                    ReadCase{"ItsLastByte", "block513", [](int32_t, int64_t) { return 512; }, 1},
                    ReadCase{"PastItsEndIntoTheNextHeader", "block513", [](int32_t, int64_t) { return 500; }, 1100},
                    ReadCase{"OfAnEmptyMemberTheNextHeader", "empty", [](int32_t, int64_t) { return 0; }, 512},
                    ReadCase{"SizeZero", "text.txt", [](int32_t, int64_t) { return 0; }, 0},
                    ReadCase{"AcrossTheArchivesEnd", "text.txt",
                             [](int32_t base, int64_t size) { return int32_t(size - base - 100); }, 300},
                    ReadCase{"AllPastTheArchivesEnd", "text.txt",
                             [](int32_t base, int64_t size) { return int32_t(size - base + 5000); }, 64},
                    ReadCase{"BackToTheArchivesStart", "text.txt", [](int32_t base, int64_t) { return -base; }, 157},
                    ReadCase{"BeforeTheArchivesStart", "text.txt", [](int32_t base, int64_t) { return -base - 1; }, 16},
                    ReadCase{"PastTheLastPosition", "text.txt", [](int32_t, int64_t) { return kLastPosition; }, 16}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(Open, TwiceGivesTwoHandlesWithStreamsOfTheirOwn) {
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  int opens = b.vfs_opens();
  uint32_t first = b.opened("binary.bin"), second = b.opened("binary.bin");
  EXPECT_NE(first, second);
  EXPECT_EQ(b.vfs_opens(), opens + 2) << "a stream of its own for each open";
  uint32_t first_stream = b.arcvol.read32(first + kInfoFile), second_stream = b.arcvol.read32(second + kInfoFile);
  EXPECT_NE(first_stream, second_stream);
  int32_t base = s.pos_of("binary.bin");
  EXPECT_EQ(int32_t(b.arcvol.read32(first + kInfoBasePos)), base);
  EXPECT_EQ(int32_t(b.arcvol.read32(second + kInfoBasePos)), base);
  const Bytes& content = s.tree.files.at("binary.bin");
  // Each request names its own position, and a read moves no stream: neither handle's.
  EXPECT_EQ(b.read_data(first, 100, 0), Bytes(content.begin(), content.begin() + 100));
  EXPECT_EQ(b.read_data(second, 50, 2000), Bytes(content.begin() + 2000, content.begin() + 2050));
  EXPECT_EQ(b.read_data(first, 10, 100), Bytes(content.begin() + 100, content.begin() + 110));
  EXPECT_EQ(b.read_data(second, 10, 20), Bytes(content.begin() + 20, content.begin() + 30));
  EXPECT_EQ(b.arcvol.read32(first_stream + kStreamPos), 0u);
  EXPECT_EQ(b.arcvol.read32(second_stream + kStreamPos), 0u);
  EXPECT_EQ(b.open_records(), 2u);
  b.expect_clean();
}

// ---------------------------------------------------------------------------------------
// getsize, called in arcvol itself on the fields of a header.

struct SizeCase {
  const char* field;  // 12 bytes; the twelfth is never looked at
  uint32_t value;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.field << '"'; }

class Getsize : public testing::TestWithParam<SizeCase> {};

TEST_P(Getsize, ReadsElevenOctalPlacesOrBase256Modulo2To32) {
  Small s;
  Booted b(s.archive);
  uint32_t scratch = b.arcvol.map_scratch(1);
  Bytes field(GetParam().field, GetParam().field + 12);
  b.arcvol.write(scratch, field);
  EXPECT_EQ(b.m.call(b.arcvol, "getsize", {scratch}), GetParam().value);
  EXPECT_EQ(sim::tar_size_field(GetParam().field), GetParam().value) << "the host's mirror";
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Fields, Getsize,
                         testing::Values(SizeCase{"00000001750\0", 1000}, SizeCase{"000000017507", 1000},
                                         SizeCase{"77777777777\0", 0xFFFFFFFFu}, SizeCase{" 0000001750\0", 1000},
                                         SizeCase{"0 000001750\0", 1000 + 0x80000000u}, SizeCase{"00000000000\0", 0},
                                         SizeCase{"00000001000 ", 512}, SizeCase{"00000001001\0", 513},
                                         // The base-256 form, which writers use for 8 GiB and more
                                         // (and some for any size).
                                         SizeCase{"\x80\0\0\0\0\0\0\0\0\0\x04\0", 1024},
                                         SizeCase{"\x80\0\0\0\0\0\0\x02\x40\0\0\x01", 0x40000001u},
                                         SizeCase{"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfc\0", 0},
                                         SizeCase{"\x81\0\0\0\0\0\0\0\0\0\0\x01", 0xFFFFFFFFu}));

// ---------------------------------------------------------------------------------------
// Start-up.

TEST(StartUp, SaysSoOnTheSerialLineOnceAndNeverAgain) {
  Small s;
  Booted b(s.archive);
  EXPECT_EQ(b.m.serial(), "Arcvol initialized\n");
  ASSERT_EQ(b.mount(), 0);
  uint32_t handle = b.opened("text.txt");
  b.read_data(handle, 10, 0);
  b.open("missing");
  EXPECT_EQ(b.m.serial(), "Arcvol initialized\n");
  // A second start says it once more.
  sim::Process& again = b.m.spawn(sysroot_path("bin/arcvol"));
  b.m.run();
  EXPECT_TRUE(again.ready_for_rpc());
  EXPECT_EQ(b.m.serial(), "Arcvol initialized\nArcvol initialized\n");
  b.expect_clean();
}

// Against a VFS server that only keeps what it is sent.
TEST(StartUp, RegistersItsHandlersThenItsTypeUnderItsOwnPid) {
  sim::Machine m(on_test_machine(sim::MachineOptions{.record_kernel_calls = true}));
  sim::RecordingDriver vfs;
  m.add_native(kVfs, &vfs);
  sim::Process& arcvol = m.spawn(sysroot_path("bin/arcvol"));
  m.run();
  ASSERT_EQ(vfs.requests.size(), 1u);
  const sim::RecordingDriver::Request& r = vfs.requests[0];
  EXPECT_EQ(r.name, "register_fs");
  EXPECT_EQ(r.caller_pid, arcvol.pid());
  Bytes want = {7, 0, 0, 0, 'a', 'r', 'c', 'v', 'o', 'l', 0};
  put32(want, uint32_t(arcvol.pid()));
  EXPECT_EQ(r.bytes, want) << "the name's length counts its NUL";
  EXPECT_EQ(m.serial(), "Arcvol initialized\n");
  EXPECT_TRUE(arcvol.ready_for_rpc());
  EXPECT_EQ(arcvol.rpc_names().size(), 3u);
  for (const char* name : {"mount", "open", "read"}) EXPECT_TRUE(arcvol.rpc_names().count(name)) << name;

  // The order of its calls: the three handlers, its pid, the registration, the line, ready.
  std::vector<std::string> steps;
  for (const sim::KernelCall& k : m.kernel_calls()) {
    if (k.pid != arcvol.pid()) continue;
    if (k.eax == kRpcRegisterFunc) steps.push_back("handler " + arcvol.read_string(k.ebx, 16));
    if (k.eax == kGetpid) steps.push_back("getpid");
    if (k.eax == kRpcCall) steps.push_back("rpc_call " + arcvol.read_string(k.ecx, 16));
    if (k.eax == kSerialPrint) steps.push_back("serial");
    if (k.eax == kMarkAsInit) steps.push_back("ready");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"handler mount", "handler open", "handler read", "getpid",
                                             "rpc_call register_fs", "serial", "ready"}));
  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(m.reports().empty());
}

// ---------------------------------------------------------------------------------------
// Archives cut short, empty, or sized past the positions the protocol can name.

// A header block: the name, the size field's eleven characters, and a checksum as tar writes it
// (the driver checks none).
Bytes header_block(const std::string& name, const std::string& size_field) {
  Bytes b(512, 0);
  std::copy(name.begin(), name.end(), b.begin());
  auto field = [&](size_t at, const std::string& text) { std::copy(text.begin(), text.end(), b.begin() + long(at)); };
  field(100, "0000644");
  field(124, size_field);
  field(136, "15000000000");
  field(148, "        ");
  b[156] = '0';
  field(257, "ustar");
  field(263, "00");
  unsigned sum = 0;
  for (uint8_t c : b) sum += c;
  char text[8];
  snprintf(text, sizeof text, "%06o", sum);
  field(148, std::string(text, 7));
  return b;
}
std::string octal(uint64_t v) {
  char text[16];
  snprintf(text, sizeof text, "%011llo", (unsigned long long)v);
  return text;
}

// Blocks at given offsets of a file that is sparse in between.
void place_blocks(const fs::path& file, const std::vector<std::pair<int64_t, Bytes>>& blocks, int64_t size) {
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& [at, bytes] : blocks)
      out.seekp(at).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  fs::resize_file(file, uint64_t(size));
}

constexpr int64_t k2G = int64_t(1) << 31;

struct Shape {
  const char* name;
  std::function<void(const fs::path& archive)> make;
  std::vector<std::pair<std::string, int32_t>> entries;  // in archive order: name and data offset
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

// Four members by GNU tar, cut keep bytes after the header of the last: without end blocks.
void gnu_tar_cut(const fs::path& archive, int64_t keep) {
  fs::path dir = archive.parent_path();
  spill(dir / "src/a.txt", bytes_of("first member\n"));
  spill(dir / "src/b.bin", pattern(1000, 5, true));
  spill(dir / "src/c", {});
  spill(dir / "src/d.txt", bytes_of("last member\n"));
  ASSERT_EQ(shell(dir, "tar --format=ustar -cf a.tar -C src a.txt b.bin c d.txt"), "");
  fs::resize_file(archive, uint64_t(3072 + keep));  // d.txt's header is at 3072
}

// An archive of exactly size bytes: "first", then "last", whose data ends at the archive's last
// byte, a mark that is not zero.
void exactly(const fs::path& archive, int64_t size) {
  int64_t last_size = size % 512 == 0 ? 512 : size % 512, last_header = size - last_size - 512;
  Bytes data(size_t(last_size), 'L');
  data.back() = '!';
  place_blocks(archive,
               {{0, header_block("first", octal(uint64_t(last_header - 512)))},
                {last_header, header_block("last", octal(uint64_t(last_size)))},
                {last_header + 512, data}},
               size);
}

class ArchiveShape : public testing::TestWithParam<Shape> {};

TEST_P(ArchiveShape, IndexesEveryHeaderItHoldsWholeAndStops) {
  Scratch scratch;
  fs::path archive = scratch.dir / "a.tar";
  GetParam().make(archive);
  if (testing::Test::HasFatalFailure()) return;
  Booted b(archive);
  ASSERT_EQ(b.mount(), 0);
  std::vector<Entry> want;
  uint32_t dev = GetParam().entries.empty() ? 0 : b.kept_mounts().at(0).addr;
  for (const auto& [name, pos] : GetParam().entries) want.insert(want.begin(), Entry{pos, name, dev});
  EXPECT_EQ(b.fs() == 0, want.empty());
  EXPECT_EQ(b.kept_mounts().size(), want.empty() ? 0u : 1u) << "a request no entry points into goes back";
  EXPECT_EQ(b.index(b.fs()), want);
  EXPECT_EQ(mirrored(archive, dev), want) << "the host's walk";
  if (!want.empty()) {
    // The last member is served at its data, even where that ends the signed range.
    const auto& [name, pos] = GetParam().entries.back();
    uint32_t handle = b.opened(name);
    EXPECT_EQ(b.read_data(handle, 16, 0), archive_bytes(archive, pos, 16));
    EXPECT_EQ(b.read_data(handle, 16, kLastPosition - pos + 1), Bytes(16, 0)) << "past the last position";
  } else {
    EXPECT_EQ(b.open("a.txt").num("error"), kNotFound);
  }
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveShape,
    testing::Values(
        Shape{"WithoutEndBlocks",
              [](const fs::path& a) { gnu_tar_cut(a, 1024); },
              {{"a.txt", 512}, {"b.bin", 1536}, {"c", 3072}, {"d.txt", 3584}}},
        Shape{"CutInsideItsLastHeader",
              [](const fs::path& a) { gnu_tar_cut(a, 156); },
              {{"a.txt", 512}, {"b.bin", 1536}, {"c", 3072}}},
        Shape{"CutRightAfterItsLastHeadersFields",
              [](const fs::path& a) { gnu_tar_cut(a, 157); },
              {{"a.txt", 512}, {"b.bin", 1536}, {"c", 3072}, {"d.txt", 3584}}},
        Shape{"EmptyFile", [](const fs::path& a) { spill(a, {}); }, {}},
        Shape{"ZeroBlocksOnly", [](const fs::path& a) { spill(a, Bytes(1024, 0)); }, {}},
        // A size whose end a 32-bit offset would wrap back to 512, where a header stands.
        Shape{"SizeOfElevenSevens",
              [](const fs::path& a) {
                Bytes b = header_block("huge", "77777777777");
                Bytes again = header_block("again", octal(0));
                b.insert(b.end(), again.begin(), again.end());
                b.resize(b.size() + 1024, 0);
                spill(a, b);
              },
              {{"huge", 512}}},
        // A size in base-256, and the member after it where that size puts it.
        Shape{"SizeInBase256",
              [](const fs::path& a) {
                Bytes b = header_block("small", std::string("\x80\0\0\0\0\0\0\0\0\0\x04\0", 12));
                b.resize(512 + 1024, 'S');
                Bytes after = header_block("after", octal(0));
                b.insert(b.end(), after.begin(), after.end());
                b.resize(b.size() + 1024, 0);
                spill(a, b);
              },
              {{"small", 512}, {"after", 2048}}},
        // 9 GiB in base-256 reaches past the signed range: nothing after it is
        // indexed, not the header its low 32 bits (1 GiB) would point at.
        Shape{"Base256SizePastTheSignedRange",
              [](const fs::path& a) {
                place_blocks(a,
                             {{0, header_block("huge", std::string("\x80\0\0\0\0\0\0\x02\x40\0\0\0", 12))},
                              {512 + (int64_t(1) << 30), header_block("decoy", octal(0))}},
                             (int64_t(1) << 30) + 2048);
              },
              {{"huge", 512}}},
        // The next header's data would start at 2^31, which no position can name.
        Shape{"NextDataPastTheSignedRange",
              [](const fs::path& a) {
                place_blocks(a,
                             {{0, header_block("first", octal(k2G - 1024))},
                              {k2G - 512, header_block("beyond", octal(0))}},
                             k2G + 1024);
              },
              {{"first", 512}}},
        // The last data that a position can name starts at 2^31 - 512; the header after it is at 2^31.
        Shape{"LastHeaderInTheSignedRange",
              [](const fs::path& a) {
                place_blocks(a,
                             {{0, header_block("first", octal(k2G - 1536))},
                              {k2G - 1024, header_block("last", octal(1))},
                              {k2G - 512, Bytes(512, 'L')},
                              {k2G, header_block("beyond", octal(0))}},
                             k2G + 1024);
              },
              {{"first", 512}, {"last", int32_t(k2G - 512)}}},
        // Archives of exactly 2^31 - 1, 2^31 and 2^31 + 1 bytes whose last member's data
        // ends at the archive's last byte: the first two index it, the third's data
        // starts at 2^31, where no position reaches.
        Shape{"ExactlyTwoToThe31Less1Bytes",
              [](const fs::path& a) { exactly(a, k2G - 1); },
              {{"first", 512}, {"last", int32_t(k2G - 512)}}},
        Shape{"ExactlyTwoToThe31Bytes",
              [](const fs::path& a) { exactly(a, k2G); },
              {{"first", 512}, {"last", int32_t(k2G - 512)}}},
        Shape{"ExactlyTwoToThe31And1Bytes", [](const fs::path& a) { exactly(a, k2G + 1); }, {{"first", 512}}}),
    [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// An archive file that cannot be opened.

TEST(Mount, AnArchiveThatCannotBeOpenedRepliesAnErrorAndNoIndex) {
  Small s;
  Booted b(s.archive);
  for (const char* file : {"/dev/nothing", "/nowhere/a.tar", "dev/disk0"}) {
    SCOPED_TRACE(file);
    std::string path(file);
    Bytes request(path.begin(), path.end());
    request.push_back(0);
    Bytes reply = b.to_arcvol("mount", request);
    EXPECT_EQ(reply, (Bytes{uint8_t(kNoArchive), 0, 0, 0, 0, 0, 0, 0})) << "error 2, null";
    EXPECT_EQ(b.mount(file), kNoArchive) << "passed on by the VFS server";
  }
  EXPECT_EQ(b.sys.vfs.mounts().size(), 1u) << "only the devices";
  EXPECT_TRUE(b.kept_mounts().empty()) << "no index points into a failed mount's request";
  ASSERT_EQ(b.mount(), 0) << "and a good archive mounts after them";
  EXPECT_EQ(b.kept_mounts().size(), 1u);
  b.opened("text.txt");
  b.expect_clean();
}

// The archive behind a scripted file system, so that the archive's own reads and opens can be
// made to fail.
struct Scripted : Booted {
  sim::RecordingDriver archive_fs;
  // The mount's own reads of the archive take walk's answers first.
  Scripted(const fs::path& archive, const std::vector<sim::RecordingDriver::ReadAnswer>& walk = {}) : Booted("") {
    archive_fs.file = slurp(archive);
    archive_fs.read_script.assign(walk.begin(), walk.end());
    int pid = m.add_native(&archive_fs);
    m.rpc_from_host(kVfs, "register_fs",
                    proto::encode("register_fs", kVfs, false, {Value::str("recfs"), Value::num(pid)}));
    Decoded d = vfs("mount", {Value::str("recfs"), Value::str(""), Value::str("/rec")});
    EXPECT_EQ(d.num("error"), 0);
    EXPECT_EQ(mount("/rec/a.tar"), 0);
  }
};

TEST(Open, WhoseOwnOpenOfTheArchiveFailsRepliesNotFoundAndKeepsNoRecord) {
  Small s;
  Scripted b(s.archive);
  uint32_t handle = b.opened("text.txt");
  EXPECT_EQ(b.open_records(), 1u);
  int opens = b.vfs_opens();
  b.archive_fs.open_script.push_back({1, 0});
  Decoded d = b.open("text.txt");
  EXPECT_EQ(d.num("error"), kNotFound);
  EXPECT_EQ(d.ptr("handle"), 0u);
  EXPECT_EQ(b.vfs_opens(), opens + 1) << "it tried";
  EXPECT_EQ(b.open_records(), 1u);
  EXPECT_NE(b.opened("text.txt"), handle) << "and serves the next open";
  EXPECT_EQ(b.open_records(), 2u);
  b.expect_clean();
}

// ---------------------------------------------------------------------------------------
// Forged requests: any process can send "open" and "read" to arcvol with any bytes.

Bytes open_request(int32_t length, const std::string& path, uint32_t fs) {
  Bytes b;
  put32(b, uint32_t(length));
  b.insert(b.end(), path.begin(), path.end());
  put32(b, fs);
  return b;
}

// What a forgery can name in a booted machine with the small archive mounted and text.txt open.
struct Handles {
  uint32_t fs, file, stream, request;
};

Handles handles_of(Booted& b, uint32_t file) {
  return {b.fs(), file, b.arcvol.read32(file + kInfoFile), b.kept_mounts().at(0).addr};
}

struct ForgedOpen {
  const char* name;
  std::function<Bytes(Booted&, const Handles&)> request;
};
void PrintTo(const ForgedOpen& c, std::ostream* os) { *os << c.name; }

class Forged : public testing::TestWithParam<ForgedOpen> {};

TEST_P(Forged, OpenGetsTheNotFoundReplyAndNothingIsTouched) {
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  Handles h = handles_of(b, b.opened("text.txt"));
  int opens = b.vfs_opens();
  EXPECT_EQ(b.to_arcvol("open", GetParam().request(b, h)), kNotFoundReply);
  EXPECT_EQ(b.vfs_opens(), opens);
  EXPECT_EQ(b.open_records(), 1u);
  ASSERT_TRUE(b.m.faults().empty()) << b.m.faults()[0].message();
  Bytes good = b.to_arcvol("open", open_request(9, std::string("text.txt\0", 9), h.fs));
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 4), Bytes(4, 0)) << "still serving";
  b.expect_clean();
}

const std::string kText = std::string("text.txt\0", 9);

// The fs handle field: values arcvol never handed out as one.
ForgedOpen with_fs(const char* name, std::function<uint32_t(Booted&, const Handles&)> fs) {
  return {name, [fs](Booted& b, const Handles& h) { return open_request(9, kText, fs(b, h)); }};
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Forged,
    testing::Values(
        ForgedOpen{"PathNotEndedWithinItsLength",
                   [](Booted&, const Handles& h) { return open_request(8, "text.txt", h.fs); }},
        ForgedOpen{"PathEndingInAnotherByte",
                   [](Booted&, const Handles& h) { return open_request(10, std::string("text.txt\0X", 10), h.fs); }},
        ForgedOpen{"LengthZero", [](Booted&, const Handles& h) { return open_request(0, "", h.fs); }},
        ForgedOpen{"LengthNegative", [](Booted&, const Handles& h) { return open_request(-1, kText, h.fs); }},
        ForgedOpen{"LengthMostNegative",
                   [](Booted&, const Handles& h) { return open_request(INT32_MIN, kText, h.fs); }},
        ForgedOpen{"LengthPastAnyName",
                   [](Booted&, const Handles& h) { return open_request(101, std::string(100, 'h') + '\0', h.fs); }},
        ForgedOpen{"LengthPastTheRequest", [](Booted&, const Handles& h) { return open_request(200, kText, h.fs); }},
        ForgedOpen{"LengthHuge", [](Booted&, const Handles& h) { return open_request(INT32_MAX, kText, h.fs); }},
        with_fs("FsNull", [](Booted&, const Handles&) { return 0u; }),
        with_fs("FsOne", [](Booted&, const Handles&) { return 1u; }),
        with_fs("FsAllOnes", [](Booted&, const Handles&) { return 0xFFFFFFFFu; }),
        with_fs("FsUnmapped", [](Booted&, const Handles&) { return 0xDEADBEEFu; }),
        with_fs("FsRandom", [](Booted&, const Handles&) { return uint32_t(std::mt19937(7)()); }),
        with_fs("FsTheSecondEntry", [](Booted& b, const Handles& h) { return b.arcvol.read32(h.fs + kEntryNext); }),
        with_fs("FsInsideTheHead", [](Booted&, const Handles& h) { return h.fs + 4; }),
        with_fs("FsTheMountRequest", [](Booted&, const Handles& h) { return h.request; }),
        with_fs("FsAnOpenFileHandle", [](Booted&, const Handles& h) { return h.file; }),
        with_fs("FsAStreamOfArcvol", [](Booted&, const Handles& h) { return h.stream; }),
        with_fs("FsAStack", [](Booted&, const Handles&) { return 0x90000000u + 0x800; }),
        with_fs("FsCode", [](Booted& b, const Handles&) { return b.arcvol.symbol("open"); })),
    [](const testing::TestParamInfo<ForgedOpen>& i) { return std::string(i.param.name); });

struct ForgedRead {
  const char* name;
  std::function<uint32_t(Booted&, const Handles&)> handle;
  int32_t size;
};
void PrintTo(const ForgedRead& c, std::ostream* os) { *os << c.name; }

class ForgedReads : public testing::TestWithParam<ForgedRead> {};

TEST_P(ForgedReads, GetACountOfZeroAndNothingIsTouched) {
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  Handles h = handles_of(b, b.opened("text.txt"));
  EXPECT_EQ(b.read(GetParam().handle(b, h), GetParam().size, 0), kEmptyReadReply);
  ASSERT_TRUE(b.m.faults().empty()) << b.m.faults()[0].message();
  const Bytes& text = s.tree.files.at("text.txt");
  EXPECT_EQ(b.read_data(h.file, 20, 0), Bytes(text.begin(), text.begin() + 20)) << "still serving";
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ForgedReads,
    testing::Values(ForgedRead{"SizeNegative", [](Booted&, const Handles& h) { return h.file; }, -1},
                    ForgedRead{"SizeMostNegative", [](Booted&, const Handles& h) { return h.file; }, INT32_MIN},
                    ForgedRead{"HandleNull", [](Booted&, const Handles&) { return 0u; }, 16},
                    ForgedRead{"HandleOne", [](Booted&, const Handles&) { return 1u; }, 16},
                    ForgedRead{"HandleAllOnes", [](Booted&, const Handles&) { return 0xFFFFFFFFu; }, 16},
                    ForgedRead{"HandleUnmapped", [](Booted&, const Handles&) { return 0xDEADBEEFu; }, 16},
                    ForgedRead{"HandleRandom", [](Booted&, const Handles&) { return uint32_t(std::mt19937(11)()); },
                               16},
                    ForgedRead{"HandleInsideTheRecord", [](Booted&, const Handles& h) { return h.file + 4; }, 16},
                    ForgedRead{"HandleAFileSystemHandle", [](Booted&, const Handles& h) { return h.fs; }, 16},
                    ForgedRead{"HandleTheSecondEntry",
                               [](Booted& b, const Handles& h) { return b.arcvol.read32(h.fs + kEntryNext); }, 16},
                    ForgedRead{"HandleAStreamOfArcvol", [](Booted&, const Handles& h) { return h.stream; }, 16},
                    ForgedRead{"HandleTheMountRequest", [](Booted&, const Handles& h) { return h.request; }, 16},
                    ForgedRead{"HandleAStack", [](Booted&, const Handles&) { return 0x90000000u + 0x800; }, 16},
                    ForgedRead{"HandleCode", [](Booted& b, const Handles&) { return b.arcvol.symbol("read"); }, 16}),
    [](const testing::TestParamInfo<ForgedRead>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// A heap with no pages left, and archive reads that deliver less than asked.

TEST(Read, WhoseBufferCannotBeAllocatedGetsACountOfZeroAndTheServerGoesOn) {
  Small s;
  Booted b(s.archive);
  ASSERT_EQ(b.mount(), 0);
  uint32_t handle = b.opened("binary.bin");
  const Bytes& content = s.tree.files.at("binary.bin");
  uint32_t budget = b.arcvol.page_budget;
  b.arcvol.page_budget = 0;
  EXPECT_EQ(b.read(handle, 256 << 10, 0), kEmptyReadReply);
  EXPECT_EQ(b.read_data(handle, 100, 0), Bytes(content.begin(), content.begin() + 100)) << "what still fits";
  b.arcvol.page_budget = budget;
  Bytes big = b.read_data(handle, 256 << 10, 0);
  ASSERT_EQ(big.size(), size_t(256 << 10));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + long(content.size())), content);
  b.expect_clean();
}

// An index the heap has no room for is no index: a mount that kept only the entries that fit
// would serve an archive with members missing.
TEST(Mount, WhoseIndexCannotBeAllocatedRepliesAnErrorAndNoIndex) {
  Scratch scratch;
  std::vector<std::string> names;
  ASSERT_NO_FATAL_FAILURE(write_numbered_archive(scratch, 1000, names));
  fs::path archive = scratch.dir / "a.tar";
  Booted b(archive, Booted::defaults(kTestBudget + 3 * Booted::kPerMemberMounted * names.size()));
  ASSERT_EQ(b.mount(), 0);
  ASSERT_EQ(b.index(b.fs()).size(), names.size());
  uint32_t budget = b.arcvol.page_budget;
  b.arcvol.page_budget = 0;
  Bytes reply = b.to_arcvol("mount", bytes_of(std::string("/dev/disk0\0", 11)));
  EXPECT_EQ(reply, (Bytes{3, 0, 0, 0, 0, 0, 0, 0})) << "error 3, null";
  EXPECT_EQ(b.mount("/dev/disk0", "/again"), 3) << "through the VFS server";
  EXPECT_EQ(b.kept_mounts().size(), 1u) << "the first mount's alone";
  b.arcvol.page_budget = budget;
  ASSERT_EQ(b.mount("/dev/disk0", "/again"), 0);
  EXPECT_EQ(b.index(b.fs()).size(), names.size());
  uint32_t handle = b.opened("m999");
  EXPECT_EQ(b.read_data(handle, 4, 0), bytes_of("m999"));
  b.expect_clean();
}

// However little room the heap has left when the walk runs out of it, the mount fails: a
// header read whose request the heap has no room for is not the end of the archive. A first
// mount makes the handle table (which a failed walk's mount would otherwise find no room for),
// then the heap may not grow, and a block of each size is taken before the second mount, so
// that its walk runs out at every point of an entry's block and a request's.
TEST(Mount, ThatRunsOutOfHeapAnywhereRepliesAnErrorAndNoIndex) {
  Scratch scratch;
  std::vector<std::string> names;
  ASSERT_NO_FATAL_FAILURE(write_numbered_archive(scratch, 400, names));
  for (uint32_t taken = 1; taken <= 169; taken += 12) {
    SCOPED_TRACE("a block of " + std::to_string(taken) + " bytes taken first");
    Booted b((scratch.dir / "a.tar").string(),
             Booted::defaults(kTestBudget + 2 * Booted::kPerMemberMounted * names.size()));
    ASSERT_EQ(b.mount(), 0);
    b.arcvol.page_budget = 0;
    ASSERT_NE(b.m.call(b.arcvol, "malloc", {taken}), 0u);
    EXPECT_EQ(b.to_arcvol("mount", bytes_of(std::string("/dev/disk0\0", 11))), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}))
        << "error 3, null";
    EXPECT_EQ(b.arcvol.read32(b.arcvol.symbol("_ZL15mounted_indexes") + kHandleSetCount), 1u)
        << "the first mount's index alone";
    EXPECT_EQ(b.kept_mounts().size(), 1u) << "the first mount's request alone";
  }
}

// A header read whose request the heap had no room for is not the end of the archive either when
// room comes back right after it, as when another handler frees a block: the kernel refuses the
// walk pages once and then gives them again. A block of each size taken first makes the refusal
// meet every point of an entry's block and a request's; the mount fails whole each time.
TEST(Mount, WhoseHeaderReadCouldNotBeSentFailsThoughRoomComesBackAtOnce) {
  Scratch scratch;
  std::vector<std::string> names;
  ASSERT_NO_FATAL_FAILURE(write_numbered_archive(scratch, 400, names));
  for (uint32_t taken = 1; taken <= 169; taken += 12) {
    SCOPED_TRACE("a block of " + std::to_string(taken) + " bytes taken first");
    Booted b((scratch.dir / "a.tar").string(),
             Booted::defaults(kTestBudget + 2 * Booted::kPerMemberMounted * names.size()));
    ASSERT_EQ(b.mount(), 0);
    ASSERT_NE(b.m.call(b.arcvol, "malloc", {taken}), 0u);
    int refused = 0;
    b.m.intercept_kernel_call = [&](sim::KernelCall& k) {
      if (refused || k.pid != b.arcvol.pid() || k.eax != 7 || k.ecx != 0) return false;
      ++refused;
      k.result_ebx = 0;
      return true;
    };
    EXPECT_EQ(b.to_arcvol("mount", bytes_of(std::string("/dev/disk0\0", 11))), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}))
        << "error 3, null";
    b.m.intercept_kernel_call = nullptr;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(b.arcvol.read32(b.arcvol.symbol("_ZL15mounted_indexes") + kHandleSetCount), 1u)
        << "the first mount's index alone";
    EXPECT_EQ(b.kept_mounts().size(), 1u) << "the first mount's request alone";
  }
}

// The first mount, whose index fits in the heap but whose handle table (64 slots, 256 bytes)
// does not. The heap is filled, with no page left to grow by, but for the hole one freed block
// leaves: 432 to 543 bytes (the block, and the free bytes beside it, each side under the 57 the
// smallest block takes). The walk's stream (68 bytes with its block header), its one entry (168)
// and the requests it sends on the way (192 at most, each growing by moving) fit there, but not
// the table (312) beside the entry. The index is given up whole: the hole then takes a 280-byte
// block (336) again, which it could not with the entry still there. Once pages come back, the
// same mount is served.
TEST(Mount, WhoseHandleTableCannotGrowGivesItsIndexUp) {
  Scratch scratch;
  spill(scratch.dir / "src/a", bytes_of("alpha"));
  ASSERT_EQ(shell(scratch.dir, "tar --format=gnu -cf a.tar -C src a"), "");
  Booted b((scratch.dir / "a.tar").string());
  uint32_t table = b.arcvol.symbol("_ZL15mounted_indexes");
  ASSERT_EQ(b.arcvol.read32(table + kHandleSetCapacity), 0u) << "no mount yet";
  uint32_t budget = b.arcvol.page_budget;
  b.arcvol.page_budget = 0;
  constexpr uint32_t kHole = 376;
  std::vector<uint32_t> holes;
  for (uint32_t size : {16384u, 1024u, kHole, 57u, 1u})
    for (uint32_t block; (block = b.m.call(b.arcvol, "malloc", {size})) != 0;)
      if (size == kHole) holes.push_back(block);
  ASSERT_FALSE(holes.empty());
  b.m.call(b.arcvol, "free", {holes.front()});
  auto archive_reads = [&] {
    size_t n = 0;
    for (const sim::KernelCall& k : b.m.kernel_calls())
      n += k.pid == b.arcvol.pid() && k.eax == kRpcCall && k.ebx == uint32_t(b.sys.devices_pid) &&
           b.arcvol.read_string(k.ecx, 16) == "read";
    return n;
  };
  size_t reads = archive_reads();
  EXPECT_EQ(b.to_arcvol("mount", bytes_of(std::string("/dev/disk0\0", 11))), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}))
      << "error 3, null";
  EXPECT_EQ(archive_reads() - reads, 2u) << "the member's header and the end: the whole index was built";
  EXPECT_EQ(b.arcvol.read32(table + kHandleSetCapacity), 0u) << "no table was made";
  EXPECT_TRUE(b.kept_mounts().empty()) << "the request given back";
  uint32_t again = b.m.call(b.arcvol, "malloc", {280});
  EXPECT_NE(again, 0u) << "the index's room given back";
  b.m.call(b.arcvol, "free", {again});
  b.arcvol.page_budget = budget;
  ASSERT_EQ(b.mount(), 0);
  EXPECT_EQ(b.arcvol.read32(table + kHandleSetCount), 1u);
  EXPECT_EQ(b.read_data(b.opened("a"), 5, 0), bytes_of("alpha"));
  b.expect_clean();
}

// The archive's file system, holding one of the walk's reads unanswered until the test lets it
// go: meanwhile the test can fill arcvol's heap, as other handlers might.
struct HoldingDriver : sim::RecordingDriver {
  size_t hold = SIZE_MAX;  // which read, counted from 0
  size_t reads = 0;
  std::shared_ptr<sim::Call> held;
  void on_call(sim::Machine& m, std::shared_ptr<sim::Call> call) override {
    if (call->name() == "read" && reads++ == hold) held = call;
    else RecordingDriver::on_call(m, call);
  }
  void let_go(sim::Machine& m) { RecordingDriver::on_call(m, std::move(held)); }
};

// A mount whose whole index fits, but whose reply no longer can: the heap fills to its last byte
// while the walk waits for its last read. A first mount has made the handle table, which has room
// for the second's handle. The reply is the fallback {3, 0}; the index and the request are given
// back, and the heap holds no more than before but the walk's stream.
TEST(Mount, WhoseIndexFitsButWhoseReplyCannotBeEncodedGivesBoth) {
  Small s;
  Booted b("");
  HoldingDriver archive_fs;
  archive_fs.file = slurp(s.archive);
  int pid = b.m.add_native(&archive_fs);
  b.m.rpc_from_host(kVfs, "register_fs",
                    proto::encode("register_fs", kVfs, false, {Value::str("recfs"), Value::num(pid)}));
  ASSERT_EQ(b.vfs("mount", {Value::str("recfs"), Value::str(""), Value::str("/rec")}).num("error"), 0);
  ASSERT_EQ(b.mount("/rec/a.tar"), 0);
  archive_fs.hold = archive_fs.reads + sim::index_headers(s.archive).size();  // the next walk's read of the end block
  auto inuse = [&] { return b.arcvol.read32(b.arcvol.symbol("l_inuse")); };
  uint32_t stream = b.m.call(b.arcvol, "malloc", {12});  // what the walk's stream takes
  uint32_t before = inuse();
  b.m.call(b.arcvol, "free", {stream});
  uint32_t stream_cost = before - inuse();
  before = inuse();

  Bytes reply;  // to the host, pid 1, as rpc_from_host sends
  b.m.rpc(1, b.arcvol.pid(), "mount", bytes_of(std::string("/rec/a.tar\0", 11)), [&](const Bytes& r) { reply = r; });
  b.m.run();
  ASSERT_TRUE(archive_fs.held) << "the walk waits for its last read";
  b.arcvol.page_budget = 0;
  std::vector<uint32_t> taken;
  for (uint32_t size : {16384u, 1024u, 57u, 1u})
    for (uint32_t block; (block = b.m.call(b.arcvol, "malloc", {size})) != 0;) taken.push_back(block);
  archive_fs.let_go(b.m);
  b.m.run();
  EXPECT_EQ(reply, (Bytes{3, 0, 0, 0, 0, 0, 0, 0})) << "error 3, null";
  EXPECT_EQ(archive_fs.reads, archive_fs.hold + 1) << "the walk went to the archive's end";
  EXPECT_EQ(b.arcvol.read32(b.arcvol.symbol("_ZL15mounted_indexes") + kHandleSetCount), 1u)
      << "the first mount's index alone";
  EXPECT_EQ(b.kept_mounts().size(), 1u) << "the first mount's request alone";
  for (uint32_t block : taken) b.m.call(b.arcvol, "free", {block});
  EXPECT_EQ(inuse(), before + stream_cost) << "every entry freed";
  b.expect_clean();
}

// A heap full to its last byte, with no page left to grow by: the replies themselves cannot be
// encoded, and each handler answers with the failure it keeps ready for that, the same bytes as
// its usual failure; once pages come back, the server serves as before.
TEST(Handlers, WithAHeapFullToTheLastByteAnswerTheirFallbackReplies) {
  Small s;
  // Some 450 opens fill the heap, each some 40,000 instructions (its stream's own open).
  constexpr int kOpensAtMost = 1000;
  Booted b(s.archive, Booted::defaults(kTestBudget + kOpensAtMost * 50'000));
  ASSERT_EQ(b.mount(), 0);
  uint32_t handle = b.opened("binary.bin");
  Bytes open_request = proto::encode("open", b.arcvol.pid(), false, {Value::str("binary.bin"), Value::ptr(b.fs())});
  uint32_t budget = b.arcvol.page_budget;
  b.arcvol.page_budget = 0;
  int opens = 0;  // each keeps its open-file record and stream
  while (opens < kOpensAtMost &&
         proto::decode("open", b.arcvol.pid(), true, b.to_arcvol("open", open_request)).num("error") == 0)
    ++opens;
  ASSERT_LT(opens, kOpensAtMost) << "the heap never filled";
  EXPECT_EQ(b.read(handle, 16, 0), kEmptyReadReply);
  EXPECT_EQ(b.to_arcvol("open", open_request), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.to_arcvol("mount", bytes_of(std::string("/dev/disk0\0", 11))), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  b.arcvol.page_budget = budget;
  const Bytes& content = s.tree.files.at("binary.bin");
  EXPECT_EQ(b.read_data(handle, 16, 0), Bytes(content.begin(), content.begin() + 16));
  EXPECT_EQ(proto::decode("open", b.arcvol.pid(), true, b.to_arcvol("open", open_request)).num("error"), 0);
  b.expect_clean();
}

// Each read follows one that left the member's bytes in the heap block it freed, which the
// next read of that size is handed again: a buffer not cleared would show them.
TEST(Read, BytesTheArchiveDidNotDeliverAreZeros) {
  Scratch scratch;
  constexpr int32_t kMember = 8192, kSize = 4096;  // within the heap's first run, which stays in use
  spill(scratch.dir / "src/filler", Bytes(kMember, 0xEE));
  ASSERT_EQ(shell(scratch.dir, "tar --format=gnu -cf a.tar -C src filler"), "");
  fs::path archive = scratch.dir / "a.tar";
  fs::resize_file(archive, 512 + kMember);  // it ends in the member's last byte
  Booted b(archive);
  ASSERT_EQ(b.mount(), 0);
  uint32_t handle = b.opened("filler");
  for (int32_t left : {kSize - 1, kSize / 2, 1, 0, -5000}) {  // bytes of the archive from pos on
    SCOPED_TRACE(left);
    ASSERT_EQ(b.read_data(handle, kSize, 0), Bytes(kSize, 0xEE));
    Bytes want(kSize, 0);
    std::fill_n(want.begin(), std::max(left, 0), 0xEE);
    EXPECT_EQ(b.read_data(handle, kSize, kMember - left), want);
  }
  b.expect_clean();
}

// One client read, and what the archive's driver answers to the reads arcvol sends for it: the
// scripted answers first, then the archive's own bytes. A read that delivers fewer bytes than
// asked is continued where they end; one that delivers none ends the reply, zeros after.
struct ShortCase {
  const char* name;
  std::vector<sim::RecordingDriver::ReadAnswer> answers;
  size_t scripted;               // bytes of the scripted answers, in order, that the reply carries
  bool continued;                // the member's own bytes follow them, up to the size asked
  std::vector<int32_t> read_at;  // where in the member each of arcvol's reads starts
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ArchiveDelivers : public testing::TestWithParam<ShortCase> {};

TEST_P(ArchiveDelivers, FewerBytesThanAskedAndTheReadGoesOnFromThere) {
  const ShortCase& c = GetParam();
  Small s;
  Scripted b(s.archive);
  uint32_t handle = b.opened("binary.bin");
  int32_t base = s.pos_of("binary.bin");
  const Bytes& content = s.tree.files.at("binary.bin");
  constexpr int32_t kSize = 1000;
  ASSERT_EQ(b.read_data(handle, kSize, 0), Bytes(content.begin(), content.begin() + kSize)) << "bytes left in the heap";
  size_t reads_before = b.archive_fs.named("read").size();
  Bytes scripted;
  for (const sim::RecordingDriver::ReadAnswer& a : c.answers) {
    b.archive_fs.read_script.push_back(a);
    scripted.insert(scripted.end(), a.data.begin(), a.data.end());
  }
  Bytes want(kSize, 0);
  std::copy_n(scripted.begin(), c.scripted, want.begin());
  if (c.continued)
    std::copy(content.begin() + long(c.scripted), content.begin() + kSize, want.begin() + long(c.scripted));
  EXPECT_EQ(b.read_data(handle, kSize, 0), want);
  EXPECT_TRUE(b.archive_fs.read_script.empty());
  std::vector<const sim::RecordingDriver::Request*> reads = b.archive_fs.named("read");
  ASSERT_EQ(reads.size() - reads_before, c.read_at.size());
  for (size_t i = 0; i < c.read_at.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reads[reads_before + i]->fields.num("pos"), base + c.read_at[i]);
    EXPECT_EQ(reads[reads_before + i]->fields.num("size"), kSize - c.read_at[i]);
  }
  b.expect_clean();
}

using Answer = sim::RecordingDriver::ReadAnswer;
INSTANTIATE_TEST_SUITE_P(
    Answers, ArchiveDelivers,
    testing::Values(ShortCase{"Fewer", {{100, Bytes(100, 0x5A)}}, 100, true, {0, 100}},
                    ShortCase{"FewerTwice", {{100, Bytes(100, 0x5A)}, {1, {0x59}}}, 101, true, {0, 100, 101}},
                    ShortCase{"OneShort", {{999, Bytes(999, 0x5A)}}, 999, true, {0, 999}},
                    ShortCase{"FewerThenNone", {{100, Bytes(100, 0x5A)}, {0, {}}}, 100, false, {0, 100}},
                    ShortCase{"FewerThenANegativeCount", {{100, Bytes(100, 0x5A)}, {-5, {}}}, 100, false, {0, 100}},
                    ShortCase{"None", {{0, {}}}, 0, false, {0}}, ShortCase{"ANegativeCount", {{-5, {}}}, 0, false, {0}},
                    ShortCase{"MoreThanAsked", {{2000, Bytes(2000, 0x5A)}}, 1000, false, {0}}),
    [](const testing::TestParamInfo<ShortCase>& i) { return std::string(i.param.name); });

// A read of 0 bytes is a read like any other on a handle given out: one read of 0 bytes of the
// archive there. On anything else, or before the archive's start, nothing is sent.
TEST(Read, OfZeroBytesOnAnOpenHandleReadsZeroBytesOfTheArchiveThere) {
  Small s;
  Scripted b(s.archive);
  uint32_t handle = b.opened("text.txt");
  int32_t base = s.pos_of("text.txt");
  int32_t archive_size = int32_t(fs::file_size(s.archive));
  struct {
    uint32_t handle;
    int32_t pos;
    bool sent;
  } cases[] = {{handle, 0, true},     {handle, 77, true},         {handle, archive_size, true},
               {handle, -base, true}, {handle, -base - 1, false}, {handle + 4, 0, false},
               {0, 0, false},         {b.fs(), 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handle << std::dec << " at " << c.pos);
    size_t before = b.archive_fs.named("read").size();
    EXPECT_EQ(b.read(c.handle, 0, c.pos), kEmptyReadReply);
    std::vector<const sim::RecordingDriver::Request*> reads = b.archive_fs.named("read");
    ASSERT_EQ(reads.size() - before, c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(reads.back()->caller_pid, b.arcvol.pid());
    EXPECT_EQ(reads.back()->fields.num("size"), 0);
    EXPECT_EQ(reads.back()->fields.num("pos"), base + c.pos);
  }
  b.expect_clean();
}

// The mount's reads of the headers answered in parts, or with a count larger than asked: only a
// read that delivers nothing ends the walk, a part is continued where it ends, and a larger count
// stands for the bytes asked for.
struct HeaderPart {
  size_t header;  // which header, in archive order
  int32_t from;   // where in it the answered bytes start
  int32_t count;  // the count the answer reports; as many of the archive's bytes follow it
};
struct WalkCase {
  const char* name;
  std::vector<HeaderPart> answers;                      // the answers to the walk's first reads
  bool whole;                                           // the index holds every header, else none
  std::vector<std::pair<size_t, int32_t>> first_reads;  // header and place in it of the first reads
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkDelivers : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkDelivers, ItsHeaderReadsAreTakenForWhatTheyDeliver) {
  const WalkCase& c = GetParam();
  Small s;
  Bytes bytes = slurp(s.archive);
  std::vector<int64_t> headers;
  for (const sim::IndexedHeader& h : sim::index_headers(s.archive)) headers.push_back(h.header);
  std::vector<Answer> answers;
  for (const HeaderPart& p : c.answers) {
    auto at = bytes.begin() + headers.at(p.header) + p.from;
    answers.push_back({p.count, Bytes(at, at + std::max(p.count, 0))});
  }
  Scripted b(s.archive, answers);
  EXPECT_TRUE(b.archive_fs.read_script.empty());
  if (c.whole) {
    ASSERT_NE(b.fs(), 0u);
    EXPECT_EQ(b.index(b.fs()), mirrored(s.archive, b.kept_mounts().at(0).addr));
    const Bytes& text = s.tree.files.at("text.txt");
    EXPECT_EQ(b.read_data(b.opened("text.txt"), 20, 0), Bytes(text.begin(), text.begin() + 20));
  } else {
    EXPECT_EQ(b.fs(), 0u);
  }
  std::vector<const sim::RecordingDriver::Request*> reads = b.archive_fs.named("read");
  ASSERT_GE(reads.size(), c.first_reads.size());
  for (size_t i = 0; i < c.first_reads.size(); ++i) {
    SCOPED_TRACE(i);
    auto [header, from] = c.first_reads[i];
    EXPECT_EQ(reads[i]->fields.num("pos"), headers.at(header) + from);
    EXPECT_EQ(reads[i]->fields.num("size"), 157 - from);
  }
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WalkDelivers,
    testing::Values(
        WalkCase{"FirstHeaderInTwoParts", {{0, 0, 100}}, true, {{0, 0}, {0, 100}, {1, 0}}},
        WalkCase{"FirstHeaderInThreeParts", {{0, 0, 1}, {0, 1, 155}}, true, {{0, 0}, {0, 1}, {0, 156}, {1, 0}}},
        WalkCase{"ALaterHeaderInTwoParts", {{0, 0, 157}, {1, 0, 10}}, true, {{0, 0}, {1, 0}, {1, 10}, {2, 0}}},
        WalkCase{"HeadersWithACountLargerThanAsked",
                 {{0, 0, 512}, {1, 0, 512}, {2, 0, 512}, {3, 0, 512}, {4, 0, 512}, {5, 0, 512}},
                 true,
                 {{0, 0}, {1, 0}, {2, 0}}},
        WalkCase{"NothingForTheFirstHeader", {{0, 0, 0}}, false, {{0, 0}}},
        WalkCase{"PartOfTheFirstHeaderThenNothing", {{0, 0, 100}, {0, 100, 0}}, false, {{0, 0}, {0, 100}}}),
    [](const testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Clients reading one archive at once, each through fopen and fread, under preemption slices
// drawn from a seed.

// The handle set, called in the driver's own image with handles at the heap's 16-byte steps:
// after each growth of the table every handle added is still found, each in one slot, with its
// own value beside it.
struct HandleRun {
  const char* name;
  uint32_t first, count;
};
void PrintTo(const HandleRun& c, std::ostream* os) { *os << c.name; }

class HandleSet : public testing::TestWithParam<HandleRun> {};

TEST_P(HandleSet, KeepsEveryHandleThroughEachGrowth) {
  const HandleRun& c = GetParam();
  constexpr uint32_t kStep = 16;
  TestMachine m;
  sim::Process& p = m.load(sysroot_path("bin/arcvol"));
  uint32_t set = p.map_scratch(1);  // zeroed: an empty set
  uint32_t out = set + 64;          // where handle_set_find puts a value
  auto value_of = [](uint32_t i) { return 0x70000000u + i * 3; };
  uint32_t capacity = 0;
  int growths = 0;
  for (uint32_t i = 0; i < c.count; ++i) {
    ASSERT_EQ(m.call(p, "handle_set_add", {set, c.first + i * kStep, value_of(i)}), 1u);
    ASSERT_EQ(p.read32(set + kHandleSetCount), i + 1);
    if (p.read32(set + kHandleSetCapacity) == capacity) continue;
    capacity = p.read32(set + kHandleSetCapacity);
    ++growths;
    std::multiset<uint32_t> held;
    for (uint32_t s = 0; s < capacity; ++s)
      if (uint32_t h = p.read32(p.read32(set + kHandleSetSlots) + 4 * s)) held.insert(h);
    ASSERT_EQ(held.size(), i + 1) << "slots in use at capacity " << capacity;
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t h = c.first + j * kStep;
      ASSERT_EQ(held.count(h), 1u) << "handle " << j << " at capacity " << capacity;
      ASSERT_EQ(m.call(p, "handle_set_has", {set, h}), 1u) << "handle " << j << " at capacity " << capacity;
      ASSERT_EQ(m.call(p, "handle_set_find", {set, h, out}), 1u);
      ASSERT_EQ(p.read32(out), value_of(j)) << "the value beside handle " << j << " at capacity " << capacity;
    }
  }
  EXPECT_GE(growths, 4);
  EXPECT_EQ(m.call(p, "handle_set_add", {set, c.first, 0xCAFE}), 1u);
  EXPECT_EQ(p.read32(set + kHandleSetCount), c.count) << "a handle added again is counted once";
  ASSERT_EQ(m.call(p, "handle_set_find", {set, c.first, out}), 1u);
  EXPECT_EQ(p.read32(out), 0xCAFEu) << "and takes the new value";
  p.write32(out, 0x5A5A5A5A);
  EXPECT_EQ(m.call(p, "handle_set_find", {set, c.first + 8, out}), 0u);
  EXPECT_EQ(p.read32(out), 0x5A5A5A5Au) << "a handle not there leaves the value's place alone";
  for (uint32_t j = 0; j < c.count; j += 7)
    EXPECT_EQ(m.call(p, "handle_set_has", {set, c.first + j * kStep + 8}), 0u) << "between handles";
  EXPECT_EQ(m.call(p, "handle_set_has", {set, c.first + c.count * kStep}), 0u) << "the next one";
}

INSTANTIATE_TEST_SUITE_P(Runs, HandleSet,
                         testing::Values(HandleRun{"HeapStart", 0x10000010, 300},
                                         HandleRun{"Unaligned", 0x12345678, 500},
                                         HandleRun{"TopOfTheAddressSpace", 0xFFFFFFF0 - 256 * 16, 256}),
                         [](const testing::TestParamInfo<HandleRun>& i) { return std::string(i.param.name); });

class Clients : public testing::TestWithParam<uint64_t> {};

TEST_P(Clients, EightReadingDifferentMembersAtOnceGetTheirBytes) {
  constexpr int kClients = 8;
  constexpr uint32_t kChunk = 777;  // reads that start and end inside blocks
  Scratch scratch;
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  for (int i = 0; i < kClients; ++i) {
    names.push_back("member" + std::to_string(i));
    contents.push_back(pattern(1500 + 1700 * size_t(i), 20 + uint32_t(i), true));
    spill(scratch.dir / "src" / names.back(), contents.back());
  }
  ASSERT_EQ(shell(scratch.dir, expand("tar --format=gnu -cf a.tar -C src $MEMBERS", names)), "");
  sim::MachineOptions options = Booted::defaults();
  options.slice_min = 1;
  options.slice_max = 64;
  options = preempted(options, GetParam());
  Booted b(scratch.dir / "a.tar", options);
  ASSERT_EQ(b.mount(), 0);

  struct Client {
    sim::Process* p;
    uint32_t out;
    sim::Thread* t;
  };
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    sim::Process& p = b.m.load(guest_image("member_reader"));
    uint32_t size = uint32_t(contents[size_t(i)].size());
    uint32_t pages = (size + 256 + 16 + sim::kPage - 1) / sim::kPage;
    uint32_t path = p.map_scratch(pages);
    p.write(path, Bytes(pages * sim::kPage, Sandbox::kSentinel));
    std::string text = "/mnt/" + names[size_t(i)];
    p.write(path, Bytes(text.c_str(), text.c_str() + text.size() + 1));
    uint32_t out = path + 256;
    clients.push_back({&p, out, b.m.start_call(p, "read_member", {path, out, size, kChunk})});
  }
  b.m.run();

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(names[size_t(i)]);
    const Client& c = clients[size_t(i)];
    const Bytes& content = contents[size_t(i)];
    ASSERT_TRUE(c.t->call_result.has_value());
    EXPECT_EQ(*c.t->call_result, content.size());
    EXPECT_EQ(c.p->read(c.out, uint32_t(content.size())), content);
    EXPECT_EQ(c.p->read(c.out + uint32_t(content.size()), 16), Bytes(16, Sandbox::kSentinel));
  }
  // The clients' reads reached arcvol interleaved, not one client after another. The seed's
  // slices make them so on the emulated machine; on real cores the host's scheduler decides,
  // and a client may well read to its end before the next one starts, so there the count is
  // only recorded.
  int switches = 0, last = 0;
  for (const sim::KernelCall& k : b.m.kernel_calls())
    if (k.eax == kRpcCall && k.ebx == uint32_t(b.arcvol.pid()) && k.pid != b.arcvol.pid()) {
      switches += last && k.pid != last;
      last = k.pid;
    }
  RecordProperty("switches", switches);
  if (!native_run()) EXPECT_GT(switches, 4 * kClients);
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Seeds, Clients, testing::Values(1u, 2u, 3u, 4u));

// Two threads of one client reading one open-file handle at once, each through a stream of its
// own at its own positions, switched after slices of 1 to 16 instructions that may end inside a
// block: arcvol serves both reads side by side on one record, and neither may see bytes of the
// other's place. A read that moved the record's own stream and then read from it lost that race
// under most of these seeds.
class OneHandle : public testing::TestWithParam<uint64_t> {};

TEST_P(OneHandle, TwoThreadsReadingItAtOnceGetTheBytesOfTheirOwnPositions) {
  constexpr uint32_t kSize = 6000;
  Scratch scratch;
  Bytes content = pattern(kSize, 30, true);
  spill(scratch.dir / "src/member", content);
  ASSERT_EQ(shell(scratch.dir, "tar --format=gnu -cf a.tar -C src member"), "");
  sim::MachineOptions options = Booted::defaults();
  options.slice_min = 1;
  options.slice_max = 16;
  options = preempted(options, GetParam(), true);
  Booted b(scratch.dir / "a.tar", options);
  ASSERT_EQ(b.mount(), 0);

  sim::Process& client = b.m.load(guest_image("member_reader"));
  uint32_t pages = (2 * (kSize + 16) + 256 + sim::kPage - 1) / sim::kPage;
  uint32_t path = client.map_scratch(pages);
  client.write(path, Bytes(pages * sim::kPage, Sandbox::kSentinel));
  client.write(path, bytes_of(std::string("/mnt/member\0", 12)));
  uint32_t stream = b.m.call(client, "open_member", {path});
  ASSERT_NE(stream, 0u);
  // One reads the member forward from its start, the other from its middle on, in chunks of
  // other sizes, so that their positions differ at every read.
  struct Reader {
    uint32_t from, size, chunk, out;
    sim::Thread* t;
  };
  Reader readers[] = {{0, kSize, 29, path + 256, nullptr},
                      {kSize / 2, kSize / 2, 13, path + 256 + kSize + 16, nullptr}};
  for (Reader& r : readers) r.t = b.m.start_call(client, "read_range", {stream, r.from, r.out, r.size, r.chunk});
  b.m.run();

  for (const Reader& r : readers) {
    SCOPED_TRACE(r.from);
    ASSERT_TRUE(r.t->call_result.has_value());
    EXPECT_EQ(*r.t->call_result, r.size);
    EXPECT_EQ(client.read(r.out, r.size), Bytes(content.begin() + r.from, content.begin() + r.from + r.size));
    EXPECT_EQ(client.read(r.out + r.size, 16), Bytes(16, Sandbox::kSentinel));
  }
  // Reads of the archive sent by one of arcvol's handlers while another handler was under way.
  std::set<int> live;
  int overlapped = 0;
  for (const sim::KernelCall& k : b.m.kernel_calls()) {
    if (k.pid != b.arcvol.pid()) continue;
    live.insert(k.tid);
    if (k.eax == kRpcCall && k.ebx == uint32_t(b.sys.devices_pid)) overlapped += live.size() > 1;
    if (k.eax == kPthreadExit) live.erase(k.tid);
  }
  EXPECT_GT(overlapped, 4);
  b.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Seeds, OneHandle, testing::Range<uint64_t>(1, 9));

// ---------------------------------------------------------------------------------------
// The index by name beside each mount's list, against the walk of the list: for every name the
// list holds, and for names a byte away from them, both find the same entry, the one the host's
// walk of the archive serves; and "open" through it answers with that entry's data, a path with
// a NUL inside it included.

// The index by name kept beside the mount whose head is head: 0 where there is none.
uint32_t name_index_of(Booted& b, uint32_t head) {
  uint32_t out = b.arcvol.map_scratch(1);
  EXPECT_EQ(b.m.call(b.arcvol, "handle_set_find", {b.arcvol.symbol("_ZL15mounted_indexes"), head, out}), 1u);
  return b.arcvol.read32(out);
}

// Each name of the archive's index and the names beside it: with a slash after it, with its last
// byte off, with a byte more, and with its last slash off.
std::vector<std::string> names_to_look_up(const std::vector<Entry>& index) {
  std::set<std::string> names = {"", "no such member", kName100.substr(0, 99)};
  for (const Entry& e : index) {
    names.insert({e.name, e.name + "/", e.name + "x"});
    if (!e.name.empty()) names.insert(e.name.substr(0, e.name.size() - 1));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Both lookups of every name against the host's walk; an "open" of every opens_every-th name,
// its path followed by a NUL and bytes that must not count.
void expect_lookups_agree(Booted& b, const fs::path& archive, size_t opens_every) {
  uint32_t head = b.fs();
  ASSERT_NE(head, 0u);
  uint32_t names = name_index_of(b, head);
  ASSERT_NE(names, 0u) << "an index by name beside the list";
  std::vector<sim::IndexedHeader> host = sim::index_headers(archive);
  uint32_t text = b.arcvol.map_scratch(1);
  size_t n = 0;
  for (const std::string& name : names_to_look_up(b.index(head))) {
    SCOPED_TRACE("\"" + name + "\"");
    b.arcvol.write(text, Bytes(name.c_str(), name.c_str() + name.size() + 1));
    uint32_t walked = b.m.call(b.arcvol, "walk_index", {head, text});
    EXPECT_EQ(b.m.call(b.arcvol, "name_index_find", {names, text}), walked);
    const sim::IndexedHeader* served = sim::served_entry(host, name);
    ASSERT_EQ(walked != 0, served != nullptr);
    if (walked) EXPECT_EQ(int32_t(b.arcvol.read32(walked + kEntryPos)), served->pos);
    if (n++ % opens_every != 0 || name.size() + 6 > 100) continue;
    std::string path = name + std::string("\0tail", 5) + '\0';
    Decoded d = proto::decode("open", b.arcvol.pid(), true,
                              b.to_arcvol("open", open_request(int32_t(path.size()), path, head)));
    EXPECT_EQ(d.num("error"), served ? 0 : kNotFound);
    if (served && d.ptr("handle")) EXPECT_EQ(int32_t(b.arcvol.read32(d.ptr("handle") + kInfoBasePos)), served->pos);
  }
}

struct NamedArchive {
  const char* name;
  std::function<void(const Scratch&)> make;  // writes a.tar in the scratch directory
  size_t opens_every;
};
void PrintTo(const NamedArchive& c, std::ostream* os) { *os << c.name; }

// Header blocks of the names given, each with no data, and the end blocks.
void crafted(const Scratch& scratch, const std::vector<std::string>& names) {
  Bytes b;
  for (const std::string& name : names) {
    Bytes h = header_block(name, octal(0));
    b.insert(b.end(), h.begin(), h.end());
  }
  b.resize(b.size() + 1024, 0);
  spill(scratch.dir / "a.tar", b);
}

class NameIndex : public testing::TestWithParam<NamedArchive> {};

TEST_P(NameIndex, FindsWhatTheWalkFindsForEveryName) {
  Scratch scratch;
  GetParam().make(scratch);
  if (testing::Test::HasFatalFailure()) return;
  fs::path archive = scratch.dir / "a.tar";
  Booted b(archive, Booted::defaults(kTestBudget + 400'000'000));
  ASSERT_EQ(b.mount(), 0);
  expect_lookups_agree(b, archive, GetParam().opens_every);
  b.expect_clean();
}

const std::string kAlike = std::string(99, 'a');

INSTANTIATE_TEST_SUITE_P(
    Archives, NameIndex,
    testing::Values(
        // Copies of one name appended again and again, with others between them.
        NamedArchive{"Duplicates",
                     [](const Scratch& s) {
                       spill(s.dir / "src/x", bytes_of("x"));
                       spill(s.dir / "src/y", bytes_of("y"));
                       ASSERT_EQ(shell(s.dir,
                                       "tar --format=gnu -cf a.tar -C src x y && tar -rf a.tar -C src x && "
                                       "tar -rf a.tar -C src x y && tar -rf a.tar -C src x"),
                                 "");
                     },
                     1},
        // Long names whose headers all hold the same first 99 bytes, after a ././@LongLink
        // pseudo-entry each: one name in the list, many times over.
        NamedArchive{"NamesAlikeInTheirFirst99Bytes",
                     [](const Scratch& s) {
                       std::vector<std::string> names = {kAlike + "1", kAlike + "22", kAlike, kAlike + "b/c"};
                       for (const std::string& n : names) spill(s.dir / "src" / n, bytes_of(n.substr(90)));
                       ASSERT_EQ(shell(s.dir, expand("tar --format=gnu -cf a.tar -C src $MEMBERS", names)), "");
                     },
                     1},
        // Directories, whose names end in a slash, beside files of the names without it; and
        // names a writer would never give, header by header.
        NamedArchive{"TrailingSlashes",
                     [](const Scratch& s) {
                       crafted(s, {"x", "x/", "x//", "d/", "d/e", "d/e/", "/", "./x", "x"});
                     },
                     1},
        // A name field with a NUL inside: its name ends there, as a request's path does.
        NamedArchive{"EmbeddedNul",
                     [](const Scratch& s) {
                       crafted(s, {std::string("abc\0def", 7), "abc", std::string("q\0", 2), std::string("abd\0c", 5),
                                   std::string(100, 'f'), std::string(99, 'f') + "g", "\xff\x80", "\x7f"});
                     },
                     1},
        // pax extended headers and GNU sparse members: PaxHeaders and GNUSparseFile pseudo-entries,
        // and the real names after them.
        NamedArchive{"PseudoEntries",
                     [](const Scratch& s) {
                       write_tree(s.dir / "src", true, 0);
                       ASSERT_EQ(shell(s.dir,
                                       "truncate -s 3M src/sparse && printf data >>src/sparse && "
                                       "tar --format=posix --sparse -cf a.tar -C src . && "
                                       "tar --format=gnu --sparse -rf a.tar -C src sparse text.txt"),
                                 "");
                     },
                     3},
        // Enough names that many share the places they start from.
        NamedArchive{"AThousandNames",
                     [](const Scratch& s) {
                       std::vector<std::string> names;
                       write_numbered_archive(s, 1000, names);
                     },
                     97}),
    [](const testing::TestParamInfo<NamedArchive>& i) { return std::string(i.param.name); });

// The same over the archives of the fuzz target's corpus: the seeds made here, and the inputs
// kept as regressions.
TEST(NameIndex, FindsWhatTheWalkFindsOverTheFuzzCorpus) {
  Scratch scratch;
  ASSERT_EQ(shell(scratch.dir, "bash '" + std::string(SOURCE_DIR) + "/fuzz/seed_corpus.sh' corpus"), "");
  std::vector<fs::path> inputs;
  for (const fs::path& dir :
       {scratch.dir / "corpus/arcvol_archive_fuzz", fs::path(SOURCE_DIR) / "fuzz/regressions/arcvol_archive_fuzz"})
    if (fs::exists(dir))
      for (const auto& f : fs::directory_iterator(dir)) inputs.push_back(f.path());
  ASSERT_GE(inputs.size(), 5u);
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    // As the target reads an input: a script length, the script, then the archive.
    Bytes data = slurp(input);
    if (data.size() < 2) continue;
    size_t script = std::min<size_t>(data.size() - 2, size_t(data[0] | data[1] << 8) % 256);
    fs::path archive = scratch.dir / "a.tar";
    spill(archive, Bytes(data.begin() + 2 + long(script), data.end()));
    Booted b(archive, Booted::defaults(kTestBudget + 100'000'000));
    ASSERT_EQ(b.mount(), 0);
    if (sim::index_headers(archive).empty()) continue;
    expect_lookups_agree(b, archive, 1);
    b.expect_clean();
  }
}

// An archive made so that its names crowd one place of the index: 300 names whose FNV-1a hashes
// share their low 10 bits, the place they start from in a table of 1024. A lookup would look
// past 256 places; the index is given up, and "open" walks the list with the same answers.
TEST(NameIndex, OfNamesThatCrowdOnePlaceIsGivenUpAndOpenWalks) {
  auto fnv1a = [](const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
  };
  std::vector<std::string> names;
  for (uint32_t k = 0; names.size() < 300; ++k)
    if (std::string name = "c" + std::to_string(k); (fnv1a(name) & 1023) == 0) names.push_back(name);
  Scratch scratch;
  crafted(scratch, names);
  Booted b(scratch.dir / "a.tar", Booted::defaults(kTestBudget + 100'000'000));
  ASSERT_EQ(b.mount(), 0);
  EXPECT_EQ(name_index_of(b, b.fs()), 0u) << "given up";
  std::vector<sim::IndexedHeader> host = sim::index_headers(scratch.dir / "a.tar");
  for (const std::string& name : {names.front(), names[150], names.back()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(int32_t(b.arcvol.read32(b.opened(name) + kInfoBasePos)), sim::served_entry(host, name)->pos);
  }
  EXPECT_EQ(b.open("c").num("error"), kNotFound);
  b.expect_clean();
}

// Where the heap has no room for the index by name (the one block of more than a run's 16 pages
// a mount asks for), the mount is served all the same, and "open" walks the list.
TEST(NameIndex, WhereTheHeapCannotHoldItTheMountSucceedsAndOpenWalks) {
  Scratch scratch;
  constexpr uint32_t kMembers = 9000;  // 32768 places, 128 KiB: more than a run of 16 pages
  ASSERT_EQ(shell(scratch.dir, "python3 '" + std::string(SOURCE_DIR) + "/tests/tarfile_members.py' a.tar " +
                                   std::to_string(kMembers)),
            "");
  Booted b(scratch.dir / "a.tar", Booted::defaults(kTestBudget + 2 * Booted::kPerMemberMounted * kMembers));
  int refused = 0;
  b.m.intercept_kernel_call = [&](sim::KernelCall& k) {
    if (k.pid != b.arcvol.pid() || k.eax != 7 || k.ecx != 0 || k.ebx <= 16) return false;
    ++refused;
    k.result_ebx = 0;
    return true;
  };
  ASSERT_EQ(b.mount(), 0);
  b.m.intercept_kernel_call = nullptr;
  EXPECT_EQ(refused, 1) << "the index by name asked for its block once";
  EXPECT_EQ(name_index_of(b, b.fs()), 0u);
  EXPECT_EQ(b.index(b.fs()).size(), kMembers);
  for (uint32_t k : {0u, kMembers / 2, kMembers - 1}) {
    char name[32];
    snprintf(name, sizeof name, "d%03u/m%07u", k / 1000, k);
    SCOPED_TRACE(name);
    Bytes want = bytes_of("member " + std::to_string(k) + "\n");
    want.resize(16, 0);  // the rest of its block
    EXPECT_EQ(b.read_data(b.opened(name), 16, 0), want);
  }
  EXPECT_EQ(b.open("d000/m9999999").num("error"), kNotFound);
  b.expect_clean();
}

// ---------------------------------------------------------------------------------------
// Archives cut short, as a download that stopped or a full disk leaves them, read through the
// front end: its cat, and its mount's read path, with and without FUSE.

const std::string kMachine = MACHINE_PATH;

struct CutWriter {
  const char* name;
  const char* create;  // as Writer::create
};
void PrintTo(const CutWriter& w, std::ostream* os) { *os << w.name; }

const CutWriter kCutWriters[] = {{"GnuTar", "tar --format=gnu -cf a.tar -C src $MEMBERS"},
                                 {"Tarfile", "$TARFILE create pax a.tar src $MEMBERS"}};

// Every block boundary of the archives these writers make of the members below (10240 bytes,
// their record), and places inside a header, inside each member's data and at its last bytes.
std::vector<int64_t> cut_places() {
  std::vector<int64_t> at;
  for (int64_t b = 0; b <= 10240; b += 512) at.push_back(b);
  for (int64_t odd : {100, 157, 300, 1025, 2049, 3500, 4571, 4572}) at.push_back(odd);
  return at;
}

// The members of an archive as GNU tar lists them, in archive order: an account of where each
// member's data lies that is quicker to get than tarfile's, and as independent of ours.
std::vector<Listed> list_with_gnu_tar(const fs::path& archive) {
  std::vector<Listed> out;
  FILE* p = popen(("tar -tvR -f '" + archive.string() + "'").c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    // block N: MODE OWNER SIZE DATE TIME NAME
    std::istringstream in(line);
    std::string word, mode, owner, date, time;
    int64_t block = 0;
    char colon = 0;
    Listed l;
    if (!(in >> word >> block >> colon >> mode >> owner >> l.size >> date >> time) || mode.size() != 10) continue;
    l.data = (block + 1) * 512;
    l.regular = mode[0] == '-';
    std::getline(in, l.name);
    l.name.erase(0, 1);  // the space before it
    out.push_back(l);
  }
  pclose(p);
  return out;
}

// A member as the cut archive holds it.
struct CutMember {
  std::string name;
  Bytes content;  // the member's whole bytes
  int64_t data;   // where they start in the whole archive, as tarfile reads it
  bool indexed;   // arcvol's walk reads its header: the 157 bytes it looks at are there
  bool in_tree;   // the mount shows it: its whole header block is there
  uint32_t held;  // of its bytes, those the cut archive holds
  bool cut() const { return indexed && held < content.size(); }
};

class CutArchive : public testing::TestWithParam<std::tuple<CutWriter, int64_t>> {
 protected:
  void SetUp() override {
    const auto& [writer, at] = GetParam();
    const char* names[] = {"zero", "one", "block", "long"};
    const size_t sizes[] = {0, 1, 512, 1500};
    std::map<std::string, Bytes> contents;
    for (size_t i = 0; i < 4; ++i) {
      contents[names[i]] = pattern(sizes[i], 40 + uint32_t(i), true);
      spill(scratch.dir / "src" / names[i], contents[names[i]]);
    }
    ASSERT_EQ(shell(scratch.dir, expand(writer.create, {"zero", "one", "block", "long"})), "");
    fs::path whole = scratch.dir / "a.tar";
    std::vector<Listed> listed = list_with_gnu_tar(whole);
    ASSERT_EQ(listed.size(), 4u);
    ASSERT_GE(int64_t(fs::file_size(whole)), at) << "a cut inside the archive";
    for (const Listed& l : listed) {
      ASSERT_TRUE(contents.count(l.name)) << l.name;
      ASSERT_EQ(l.size, contents[l.name].size());
      int64_t held = std::clamp<int64_t>(at - l.data, 0, l.size);
      members.push_back({l.name, contents[l.name], l.data, at >= l.data - 512 + 157, at >= l.data, uint32_t(held)});
    }
    archive = scratch.dir / "cut.tar";
    Bytes bytes = slurp(whole);
    spill(archive, Bytes(bytes.begin(), bytes.begin() + at));
  }

  // An archive cut before the driver could read its first header whole holds nothing: the front
  // door refuses it, with this line, before the machine boots.
  std::string refusal(const std::string& command) const {
    uintmax_t size = fs::file_size(archive);
    if (size == 0 || size >= 157) return "";
    return "arcvol.sh " + command + ": " + archive.string() + " is not a tar archive: its " + std::to_string(size) +
           " bytes hold no tar header whole\n";
  }

  // What the mount's warning line names, and cat's messages: the cut members, in order.
  std::vector<std::string> cut_messages() const {
    std::vector<std::string> out;
    for (const CutMember& m : members)
      if (m.cut())
        out.push_back(m.name + ": the archive ends " + std::to_string(m.held) + " bytes into it (of " +
                      std::to_string(m.content.size()) + ")");
    return out;
  }

  Scratch scratch;
  fs::path archive;
  std::vector<CutMember> members;  // in archive order
};

// Every member whose header arcvol reads is printed as far as the archive holds it; a cut one is
// said on stderr after the members, and one arcvol has no header of is not in the archive.
TEST_P(CutArchive, CatPrintsWhatTheArchiveHoldsAndSaysWhereItEnds) {
  std::string command = "'" + kMachine + "' cat --budget 400000000 '" + archive.string() +
                        "' zero one block long >out 2>err";
  int status = std::system(("cd '" + scratch.dir.string() + "' && " + command).c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  Bytes want_out;
  std::string want_err = refusal("cat");
  bool refused = !want_err.empty(), all_whole = !refused;
  for (const CutMember& m : members) {
    if (refused) break;
    if (m.indexed) want_out.insert(want_out.end(), m.content.begin(), m.content.begin() + m.held);
    else
      want_err += "arcvol.sh cat: " + m.name + ": no such member in " + archive.string() + "; arcvol.sh ls " +
                  archive.string() + " lists its members\n";
    all_whole &= m.indexed && !m.cut();
  }
  if (!refused)
    for (const std::string& cut : cut_messages()) want_err += "arcvol.sh cat: " + cut + "\n";
  EXPECT_EQ(WEXITSTATUS(status), all_whole ? 0 : 1);
  EXPECT_EQ(slurp(scratch.dir / "out"), want_out);
  EXPECT_EQ(text_of(slurp(scratch.dir / "err")), want_err);
}

// The mount's open and read of each file, without FUSE: the headers' sizes, every read inside the
// bytes the archive holds exact, every read that reaches past the cut an I/O error and no bytes.
TEST_P(CutArchive, TheMountsReadsServeWhatTheArchiveHoldsAndFailPastTheCut) {
  Booted b(archive.string());
  ASSERT_EQ(b.mount(), 0);
  sim::TarTree tree = sim::read_tar_tree(archive.string());
  sim::HostRpc rpc = [&](int pid, const std::string& name, const Bytes& request) {
    return sim::Reply::of(b.m.rpc_from_host(pid, name, request));
  };
  std::vector<std::string> cut = cut_messages();
  std::string joined;
  for (const std::string& c : cut) joined += (joined.empty() ? "" : "; ") + c;
  EXPECT_EQ(sim::cut_files(*tree.root), joined) << "the mount's warning";
  constexpr uint8_t kSentinel = 0xA5;
  for (const CutMember& m : members) {
    SCOPED_TRACE(m.name);
    const sim::TarNode* n = tree.find(m.name);
    ASSERT_EQ(n != nullptr, m.in_tree);
    if (!n) continue;
    uint32_t size = uint32_t(m.content.size());
    EXPECT_EQ(n->size, size);
    EXPECT_EQ(n->held, m.held);
    uint32_t handle = 0;
    ASSERT_EQ(sim::open_host_file(*n, b.arcvol.pid(), rpc, handle), 0);
    auto read = [&](uint32_t count, int64_t off, Bytes& got) {
      Bytes buf(count + 16, kSentinel);
      int r = sim::read_host_file(*n, handle, reinterpret_cast<char*>(buf.data()), count, off, b.arcvol.pid(), rpc);
      size_t filled = r > 0 ? size_t(r) : 0;
      EXPECT_EQ(Bytes(buf.begin() + long(filled), buf.end()), Bytes(buf.size() - filled, kSentinel))
          << "past the count";
      got.assign(buf.begin(), buf.begin() + long(filled));
      return r;
    };
    Bytes got;
    if (m.held > 0) {
      EXPECT_EQ(read(m.held, 0, got), int(m.held));
      EXPECT_EQ(got, Bytes(m.content.begin(), m.content.begin() + m.held));
      EXPECT_EQ(read(1, m.held - 1, got), 1);
      EXPECT_EQ(got, Bytes(1, m.content[m.held - 1]));
    }
    if (m.held < size) {
      for (auto [count, off] : {std::pair<uint32_t, int64_t>{m.held + 1, 0}, {1, m.held}, {size, 0}, {4096, 0}}) {
        SCOPED_TRACE(testing::Message() << count << " at " << off);
        EXPECT_EQ(read(count, off, got), -EIO);
      }
    } else {
      EXPECT_EQ(read(size + 100, 0, got), int(size)) << "clipped to the file";
      EXPECT_EQ(got, m.content);
    }
    EXPECT_EQ(read(16, size, got), 0) << "at its end";
  }
  b.expect_clean();
}

// The same through FUSE, read by the host's own system calls: a mount of the machine's front end
// in a process of its own, taken down by fusermount3 -u.
TEST_P(CutArchive, MountedThroughFuseServesWhatTheArchiveHoldsAndFailsPastTheCut) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here";
  if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fusermount3 (package fuse3)";
  fs::path dir = scratch.dir / "mnt", log = scratch.dir / "mount.log";
  fs::create_directories(dir);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(kMachine.c_str(), kMachine.c_str(), "mount", archive.c_str(), dir.c_str(), nullptr);
    _exit(127);
  }
  struct Unmount {
    fs::path dir;
    pid_t pid;
    bool done = false;
    ~Unmount() {
      if (done) return;
      std::system(("fusermount3 -u '" + dir.string() + "' 2>/dev/null").c_str());
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } unmount{dir, pid};
  if (std::string refused = refusal("mount"); !refused.empty()) {
    int status = 0;
    waitpid(pid, &status, 0);
    unmount.done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(text_of(slurp(log)), refused);
    return;
  }
  auto mounted = [&] {
    struct stat in {
    }, above{};
    return stat(dir.c_str(), &in) == 0 && stat(scratch.dir.c_str(), &above) == 0 && in.st_dev != above.st_dev;
  };
  for (int i = 0; i < 200 && !mounted(); ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      unmount.done = true;
      std::string why = text_of(slurp(log));
      if (why.find("ermission") != std::string::npos || why.find("not permitted") != std::string::npos ||
          why.find("fuse: device not found") != std::string::npos)
        GTEST_SKIP() << "FUSE mounts are not permitted here: " << why;
      FAIL() << "the mount ended: " << why;
    }
    usleep(20000);
  }
  ASSERT_TRUE(mounted()) << text_of(slurp(log));

  for (const CutMember& m : members) {
    SCOPED_TRACE(m.name);
    fs::path file = dir / m.name;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st) == 0, m.in_tree);
    if (!m.in_tree) continue;
    uint32_t size = uint32_t(m.content.size());
    EXPECT_EQ(st.st_size, off_t(size));
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes buf(size + 4096 + 16, 0xA5);
    if (m.held > 0) {
      ASSERT_EQ(pread(fd, buf.data(), m.held, 0), ssize_t(m.held));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + m.held), Bytes(m.content.begin(), m.content.begin() + m.held));
    }
    if (m.held < size) {
      for (auto [count, off] : {std::pair<size_t, off_t>{m.held + 1, 0}, {1, m.held}, {size, 0}, {size + 4096, 0}}) {
        SCOPED_TRACE(testing::Message() << count << " at " << off);
        errno = 0;
        EXPECT_EQ(pread(fd, buf.data(), count, off), -1);
        EXPECT_EQ(errno, EIO);
      }
    } else {
      ASSERT_EQ(pread(fd, buf.data(), size + 4096, 0), ssize_t(size));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), m.content);
      EXPECT_EQ(buf[size], 0xA5);
    }
    ::close(fd);
  }
  ASSERT_EQ(std::system(("fusermount3 -u '" + dir.string() + "'").c_str()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  unmount.done = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(slurp(log));
  std::vector<std::string> cut = cut_messages();
  std::string warning;
  for (const std::string& c : cut) warning += (warning.empty() ? "" : "; ") + c;
  std::string want;
  if (!cut.empty()) want += "arcvol.sh mount: cut short, so reads past the cut fail with EIO: " + warning + "\n";
  EXPECT_EQ(text_of(slurp(log)), want);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutArchive,
                         testing::Combine(testing::ValuesIn(kCutWriters), testing::ValuesIn(cut_places())),
                         [](const testing::TestParamInfo<std::tuple<CutWriter, int64_t>>& i) {
                           return std::string(std::get<0>(i.param).name) + "At" + std::to_string(std::get<1>(i.param));
                         });

// arccat prints member after member in 64 KiB writes without its heap growing: it gives back each
// member's stream (the library has no close), which kept would leave no run of the heap free for
// the next write request.
TEST(Arccat, ItsHeapStaysFlatAcrossMembers) {
  Scratch s;
  ASSERT_EQ(shell(s.dir,
                  "mkdir m && for i in $(seq 100 499); do head -c 65536 /dev/zero | tr '\\0' x >m/$i; done && "
                  "tar --format=gnu -cf a.tar m"),
            "");
  auto pages_taken = [&](int members) {
    std::string requests;
    for (int i = 0; i < members; ++i) requests += "65536 /mnt/m/" + std::to_string(100 + i) + "\n";
    size_t given = 0;
    uint64_t printed = 0;
    sim::BootOptions o;
    o.disks = {(s.dir / "a.tar").string()};
    o.arcvol = sysroot_path("bin/arcvol");
    o.console.input = [&](uint8_t* b, size_t max) {
      size_t n = std::min(max, requests.size() - given);
      std::memcpy(b, requests.data() + given, n);
      given += n;
      return n;
    };
    o.console.output = [&](const uint8_t*, size_t n) { printed += n; };
    sim::Machine m(
        on_test_machine(Booted::defaults(kTestBudget + uint64_t(members) * 65536 * 2 * Booted::kPerByteRead)));
    sim::System sys(m, std::move(o));
    sim::Process& arccat = m.spawn(sysroot_path("bin/arccat.elf"));
    uint32_t budget = arccat.page_budget;
    m.run();
    EXPECT_EQ(arccat.exit_code(), 0u) << members;
    EXPECT_EQ(printed, uint64_t(members) * 65536);
    return budget - arccat.page_budget;
  };
  EXPECT_EQ(pages_taken(400), pages_taken(40));
}

}  // namespace
