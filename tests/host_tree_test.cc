// The host side of the host mount without FUSE: the tree read from archives written at test
// time by Python's tarfile (long names, pax records, "..", hard links, later copies, nodes and
// times), the windows an archive is served through, ls's quoting of names and its mode strings,
// and the mount's read path, which clips what arcvol sends to the file's size and lays a sparse
// file's chunks out among zeros.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <clocale>

#include "front/host_file.h"
#include "front/tar_index.h"
#include "front/tar_listing.h"
#include "front/tar_tree.h"
#include "guest_support.h"
#include "machine/protocol.h"
#include "scratch_dir.h"
#include "services/system.h"

namespace {

namespace fs = std::filesystem;
using sim::Bytes;
using sim::TarNode;
using sim::protocol::Decoded;
using sim::protocol::Value;

// A directory of its own for one test, removed with all it holds.
// Writes dir/a.tar with Python's tarfile: `members` is Python run with t, the archive open for
// writing, and add(name, data=b"", **attributes) to add a member. "" when it worked.
std::string write_archive(const fs::path& dir, const std::string& format, const std::string& members) {
  std::ofstream(dir / "make.py") << "import io, tarfile\n"
                                    "def add(name, data=b'', **attributes):\n"
                                    "    i = tarfile.TarInfo(name)\n"
                                    "    i.size = len(data)\n"
                                    "    for k, v in attributes.items(): setattr(i, k, v)\n"
                                    "    t.addfile(i, io.BytesIO(data) if i.isreg() else None)\n"
                                 << "with tarfile.open('a.tar', 'w', format=tarfile." << format << ") as t:\n"
                                 << members;
  std::string command = "cd '" + dir.string() + "' && python3 make.py >make.log 2>&1";
  if (std::system(command.c_str()) == 0) return "";
  std::ifstream log(dir / "make.log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

const std::string kLong = "deep/" + std::string(120, 'n') + "/leaf.txt";  // past 100 bytes
const std::string kAlike = "alike/" + std::string(110, 'a');              // two names alike in 99 bytes

struct NodeSeen {
  std::string path;
  TarNode::Kind kind;
  std::string data;  // a file's bytes; a symlink has none
  bool served = false;
  std::string index_name;  // "" where the row does not say
  std::string link;
  int64_t mtime = -1;  // -1 where the row does not say
};

struct TreeCase {
  const char* name;
  const char* format;
  std::string members;  // Python lines, indented
  std::vector<NodeSeen> nodes;
  std::vector<std::string> absent;   // paths with no node
  std::vector<std::string> skipped;  // the start of each skipped line, in order
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kFile = TarNode::Kind::file, kLink = TarNode::Kind::symlink, kDir = TarNode::Kind::directory;

const TreeCase kTrees[] = {
    {"GnuLongNames",
     "GNU_FORMAT",
     "    add('" + kLong + "', b'long one')\n    add('" + kAlike + "1', b'first')\n    add('" + kAlike +
         "2', b'second!')\n",
     {{kLong, kFile, "long one", true, kLong.substr(0, 99)},
      {"deep/" + std::string(120, 'n'), kDir},
      {kAlike + "1", kFile, "first", true, kAlike.substr(0, 99)},
      {kAlike + "2", kFile, "second!", true, kAlike.substr(0, 99)}},
     {kLong.substr(0, 99)},
     {}},
    {"PaxRecords",
     "PAX_FORMAT",
     "    add('" + kLong + "', b'pax path', mtime=1000)\n    add('stamped', b'x', mtime=2000.5)\n",
     {{kLong, kFile, "pax path", true, "", "", 1000}, {"stamped", kFile, "x", true, "stamped", "", 2000}},
     {},
     {}},
    {"PaxGlobalRecords",
     "PAX_FORMAT, pax_headers={'mtime': '4000'}",
     "    add('plain', b'yz', mtime=3000)\n    add('stamped', b'x', mtime=2000.5)\n",
     {{"plain", kFile, "yz", true, "plain", "", 4000}, {"stamped", kFile, "x", true, "stamped", "", 2000}},
     {},
     {}},
    {"DotDotAndLeadingSlashes",
     "GNU_FORMAT",
     "    add('../evil', b'out')\n    add('in/../../evil2', b'out')\n    add('/abs/file', b'abs')\n"
     "    add('./dot/file', b'dot')\n",
     {{"abs/file", kFile, "abs", true, "/abs/file"}, {"dot/file", kFile, "dot", true, "./dot/file"}},
     {"evil", "evil2", "../evil", "in"},
     {"../evil: a \"..\" in its path", "in/../../evil2: a \"..\" in its path"}},
    {"HardAndSymbolicLinks",
     "GNU_FORMAT",
     "    add('f', b'target')\n    add('h', type=tarfile.LNKTYPE, linkname='f')\n"
     "    add('s', type=tarfile.SYMTYPE, linkname='f')\n"
     "    add('dangling', type=tarfile.LNKTYPE, linkname='nothere')\n",
     {{"f", kFile, "target", true, "f"}, {"h", kFile, "target", true, "f"}, {"s", kLink, "", false, "", "f"}},
     {"dangling"},
     {"dangling: a hard link to no file before it"}},
    {"LaterCopiesShadow",
     "GNU_FORMAT",
     "    add('twice', b'the first copy')\n    add('twice', b'second')\n"
     "    add('was_file', b'x')\n    add('was_file/inside', b'now a directory')\n",
     {{"twice", kFile, "second", true, "twice"},
      {"was_file", kDir},
      {"was_file/inside", kFile, "now a directory", true}},
     {},
     {}},
    // A directory a file takes the place of, then one made at its path again: the second
    // directory holds only what came after the file.
    {"DirectoryTakenThenMadeAgain",
     "GNU_FORMAT",
     "    add('d/one', b'1')\n    add('d', b'now a file')\n    add('d/two', b'2')\n    add('e/three', b'3')\n",
     {{"d", kDir}, {"d/two", kFile, "2", true, "d/two"}, {"e/three", kFile, "3", true, "e/three"}},
     {"d/one"},
     {}},
};

class HostTree : public testing::TestWithParam<TreeCase> {};

TEST_P(HostTree, IsWhatExtractionLaysOut) {
  const TreeCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, c.format, c.members), "");
  sim::TarTree tree = sim::read_tar_tree((s.dir / "a.tar").string());
  for (const NodeSeen& want : c.nodes) {
    SCOPED_TRACE(want.path);
    const TarNode* n = tree.find(want.path);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, want.kind);
    if (want.kind == kDir) continue;
    EXPECT_EQ(n->size, want.data.size());
    EXPECT_EQ(n->link, want.link);
    if (want.kind != kFile) continue;
    EXPECT_EQ(n->served, want.served);
    if (!want.index_name.empty()) EXPECT_EQ(n->index_name, want.index_name);
    if (want.mtime >= 0) EXPECT_EQ(n->mtime.sec, want.mtime);
    // Its bytes are where it says they start, a hard link's those of its target.
    std::ifstream in(s.dir / "a.tar", std::ios::binary);
    std::string at(want.data.size(), '\0');
    in.seekg(n->data_pos).read(at.data(), long(at.size()));
    EXPECT_EQ(at, want.data);
  }
  for (const std::string& path : c.absent) EXPECT_EQ(tree.find(path), nullptr) << path;
  ASSERT_EQ(tree.skipped.size(), c.skipped.size());
  for (size_t i = 0; i < c.skipped.size(); ++i) EXPECT_EQ(tree.skipped[i], c.skipped[i]);
}

INSTANTIATE_TEST_SUITE_P(Archives, HostTree, testing::ValuesIn(kTrees),
                         [](const testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

// Of each archive's index, the entries last_of_each calls the last of their name are those an
// "open" of that name finds.
TEST_P(HostTree, LastOfEachNameIsWhatOpenFinds) {
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, GetParam().format, GetParam().members), "");
  std::vector<sim::IndexedHeader> index = sim::index_headers((s.dir / "a.tar").string());
  std::vector<bool> last = sim::last_of_each(index.size(), [&](size_t i) { return std::string_view(index[i].name); });
  ASSERT_EQ(last.size(), index.size());
  for (size_t i = 0; i < index.size(); ++i)
    EXPECT_EQ(last[i], sim::served_entry(index, index[i].name) == &index[i]) << index[i].name;
}

// The driver's walk given the headers the host's walk read makes the entries and ends where the
// walk that reads them does: from the archive's start and from each header on, as windows start.
TEST_P(HostTree, WalkGivenKnownHeadersIsTheWalkThatReadsThem) {
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, GetParam().format, GetParam().members), "");
  std::shared_ptr<sim::ArchiveBytes> bytes = sim::open_archive((s.dir / "a.tar").string());
  sim::KnownHeaders known;
  std::vector<int64_t> starts;
  uint8_t block[513];
  block[512] = 0xA5;
  for (int64_t at = 0; bytes->read(block, 512, at) == 512; at += 512)
    if (sim::checksum_holds(block)) {
      known.add(at, block);
      starts.push_back(at);
    }
  EXPECT_EQ(block[512], 0xA5);
  ASSERT_EQ(known.size(), starts.size());
  ASSERT_FALSE(starts.empty());
  auto walk = [&](int64_t start, const sim::KnownHeaders* given) {
    std::vector<std::tuple<int64_t, int32_t, std::string, uint32_t, char>> entries;
    sim::WalkEnd end = sim::walk_index(
        *bytes, start, bytes->size(),
        [&](const sim::IndexedHeader& e) {
          entries.emplace_back(e.header, e.pos, e.name, e.size, e.typeflag);
          return true;
        },
        given);
    return std::tuple(entries, end.at, end.past_reach);
  };
  for (int64_t start : starts) {
    SCOPED_TRACE(start);
    auto read = walk(start, nullptr);
    EXPECT_FALSE(std::get<0>(read).empty());
    EXPECT_EQ(walk(start, &known), read);
  }
}

// A header's checksum as writers sum it: its bytes unsigned, or signed as old writers summed
// them (a name's bytes past 127 count below zero); the field read as the header gives it.
struct ChecksumCase {
  const char* name;
  int signed_sum;  // 1: the field rewritten to the signed sum; 0: as written
  int off;         // added to the sum written
  bool holds;
};
void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.name; }

class Checksum : public testing::TestWithParam<ChecksumCase> {};

TEST_P(Checksum, HoldsAsWritersSumIt) {
  const ChecksumCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, "GNU_FORMAT", "    add('caf\\xe9-\\xff\\xfe', b'x')\n"), "");
  std::ifstream in(s.dir / "a.tar", std::ios::binary);
  uint8_t h[513];
  h[512] = 0xA5;
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(h), 512));
  ASSERT_TRUE(sim::checksum_holds(h));
  int sum = 0;
  for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : (c.signed_sum ? int(int8_t(h[i])) : int(h[i]));
  snprintf(reinterpret_cast<char*>(h) + 148, 8, "%06o", unsigned(sum + c.off));
  h[155] = ' ';
  EXPECT_EQ(sim::checksum_holds(h), c.holds);
  EXPECT_EQ(h[512], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Headers, Checksum,
                         testing::Values(ChecksumCase{"Unsigned", 0, 0, true}, ChecksumCase{"Signed", 1, 0, true},
                                         ChecksumCase{"UnsignedOffByOne", 0, 1, false},
                                         ChecksumCase{"SignedOffByOne", 1, -1, false}),
                         [](const testing::TestParamInfo<ChecksumCase>& i) { return std::string(i.param.name); });

struct LastCase {
  const char* name;
  std::vector<std::string> names;
  std::vector<bool> last;
};
void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class LastOfEach : public testing::TestWithParam<LastCase> {};

TEST_P(LastOfEach, IsTheLastCopyOfEachName) {
  const LastCase& c = GetParam();
  EXPECT_EQ(sim::last_of_each(c.names.size(), [&](size_t i) { return std::string_view(c.names[i]); }), c.last);
}

// Names alike up to a NUL byte or a last byte are names of their own; so is the empty name.
INSTANTIATE_TEST_SUITE_P(
    Names, LastOfEach,
    testing::Values(
        LastCase{"None", {}, {}}, LastCase{"One", {"a"}, {true}},
        LastCase{"AllApart", {"a", "b", "c"}, {true, true, true}},
        LastCase{"ACopyLater", {"a", "b", "a"}, {false, true, true}},
        LastCase{"ThreeCopies", {"x", "x", "x"}, {false, false, true}},
        LastCase{"EmptyNames", {"", "a", ""}, {false, true, true}},
        LastCase{"AlikeUpToANul", {std::string("a\0b", 3), std::string("a\0c", 3), "a"}, {true, true, true}},
        LastCase{"AlikeButTheLastByte",
                 {std::string(98, 'n') + "1", std::string(98, 'n') + "2", std::string(98, 'n') + "1"},
                 {false, true, true}},
        LastCase{"APrefixOfAnother", {"ab", "a", "abc", "a"}, {true, false, true, true}}),
    [](const testing::TestParamInfo<LastCase>& i) { return std::string(i.param.name); });

// Many names, each copied some times over: each is the last of its name where no later one
// equals it. Among 300,007 names some share the 32 bits of hash the table keeps, so that a
// name is told from another of that hash by the name itself.
TEST(LastOfEach, HoldsForManyNamesWithManyCopies) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < 400000; ++i) names.push_back("d" + std::to_string(i * 7919 % 300007));
  std::vector<bool> last = sim::last_of_each(names.size(), [&](size_t i) { return std::string_view(names[i]); });
  std::map<std::string, size_t> latest;
  for (size_t i = 0; i < names.size(); ++i) latest[names[i]] = i;
  ASSERT_EQ(last.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(last[i], latest[names[i]] == i) << i << " " << names[i];
}

// A member's owner as the header gives it, or as a pax record of the member or of the archive
// gives it instead.
struct OwnerCase {
  const char* name;
  const char* format;
  std::string members;  // Python lines, indented: one member, "f"
  uint32_t uid, gid;
  std::string user, group;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class Owner : public testing::TestWithParam<OwnerCase> {};

TEST_P(Owner, IsTheRecordsElseTheHeaders) {
  const OwnerCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, c.format, c.members), "");
  sim::TarTree tree = sim::read_tar_tree((s.dir / "a.tar").string());
  const TarNode* n = tree.find("f");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->uid, c.uid);
  EXPECT_EQ(n->gid, c.gid);
  ASSERT_EQ(tree.members.size(), 1u);
  EXPECT_EQ(tree.members[0].uid, c.uid);
  EXPECT_EQ(tree.members[0].user, c.user);
  EXPECT_EQ(tree.members[0].group, c.group);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Owner,
    testing::Values(OwnerCase{"InTheHeader", "GNU_FORMAT",
                              "    add('f', b'x', uid=1234, gid=567, uname='u', gname='g')\n", 1234, 567, "u", "g"},
                    OwnerCase{"PastTheHeadersField", "PAX_FORMAT", "    add('f', b'x', uid=5000000, gid=6000000)\n",
                              5000000, 6000000, "", ""},
                    OwnerCase{"TheArchivesRecord", "PAX_FORMAT, pax_headers={'uid': '777', 'gname': 'everyone'}",
                              "    add('f', b'x', uid=1, gid=2, gname='g')\n", 777, 2, "", "everyone"},
                    OwnerCase{"TheMembersRecordBeforeTheArchives", "PAX_FORMAT, pax_headers={'uid': '777'}",
                              "    add('f', b'x', uid=3000000, gid=2, uname='\\u00fc')\n", 3000000, 2, "\xc3\xbc", ""}),
    [](const testing::TestParamInfo<OwnerCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// The windows an archive is served through: one more for each file whose indexed name a later
// header shares, and every file served by one of them.

struct WindowCase {
  const char* name;
  std::string members;  // Python lines, indented
  size_t windows;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

const WindowCase kWindowCases[] = {
    {"NamesApart", "    add('a', b'1')\n    add('b', b'2')\n", 1},
    {"TwoAlike", "    add('" + kAlike + "1', b'first')\n    add('" + kAlike + "2', b'second')\n", 2},
    {"ThreeAlike",
     "    add('" + kAlike + "1', b'1')\n    add('" + kAlike + "2', b'22')\n    add('" + kAlike + "3', b'333')\n", 3},
    // Two names, each twice: the window from the first runs on over the other name's first.
    {"TwoPairsInterleaved",
     "    add('" + kAlike + "1', b'1')\n    add('" + kLong + "1', b'22')\n    add('" + kAlike +
         "2', b'333')\n    add('" + kLong + "2', b'4444')\n",
     2},
};

class Windows : public testing::TestWithParam<WindowCase> {};

TEST_P(Windows, AreFewAndServeEveryFile) {
  const WindowCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, "GNU_FORMAT", c.members), "");
  sim::TarTree tree = sim::read_tar_tree((s.dir / "a.tar").string());
  EXPECT_EQ(tree.windows.size(), c.windows);
  EXPECT_TRUE(tree.unserved.empty());
  EXPECT_TRUE(tree.index_ends.empty());
  ASSERT_FALSE(tree.files.empty());
  for (const std::string& path : tree.files) {
    const TarNode* n = tree.find(path);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->served) << path;
    ASSERT_LT(n->window, tree.windows.size()) << path;
    const sim::Window& w = tree.windows[n->window];
    EXPECT_LE(w.start, n->data_pos - 512) << path;
    EXPECT_LE(n->data_pos + int64_t(n->size), w.end) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, Windows, testing::ValuesIn(kWindowCases),
                         [](const testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Nodes as extraction makes them: the names of a file (hard links) share its inode and count it,
// a hard link keeps the node it was made to even when its target's path is written again, FIFOs
// and device nodes, pax times to the nanosecond, and directories only a path implies, which take
// the archive file's time.

using sim::TarTime;
constexpr TarTime kArchiveTime{-1, 0};  // stands for the archive file's own mtime

struct NodeAttributes {
  std::string path;
  TarNode::Kind kind;
  uint32_t links;
  std::string same_node_as;  // "" where its inode is its own
  TarTime mtime;
  TarTime atime = kArchiveTime, ctime = kArchiveTime;  // kArchiveTime here: the same as mtime
  std::string data = "";                               // a file's bytes
  uint32_t device_major = 0, device_minor = 0;
};

struct NodesCase {
  const char* name;
  std::string members;  // Python lines, indented, for a PAX_FORMAT archive
  std::vector<NodeAttributes> nodes;
};
void PrintTo(const NodesCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kFifo = TarNode::Kind::fifo, kChar = TarNode::Kind::character_device,
               kBlockDevice = TarNode::Kind::block_device;

const NodesCase kNodes[] = {
    {"HardLinksShareOneNode",
     "    add('f', b'data', mtime=10)\n    add('h', type=tarfile.LNKTYPE, linkname='f')\n"
     "    add('h2', type=tarfile.LNKTYPE, linkname='h')\n    add('s', type=tarfile.SYMTYPE, linkname='f', mtime=20)\n"
     "    add('sl', type=tarfile.LNKTYPE, linkname='s')\n",
     {{"f", kFile, 3, "", {10, 0}, kArchiveTime, kArchiveTime, "data"},
      {"h", kFile, 3, "f", {10, 0}, kArchiveTime, kArchiveTime, "data"},
      {"h2", kFile, 3, "f", {10, 0}, kArchiveTime, kArchiveTime, "data"},
      {"s", kLink, 2, "", {20, 0}},
      {"sl", kLink, 2, "s", {20, 0}}}},
    {"ALinkKeepsTheFileItWasMadeTo",
     "    add('f', b'old', mtime=1)\n    add('h', type=tarfile.LNKTYPE, linkname='f')\n    add('f', b'newer', "
     "mtime=2)\n",
     {{"f", kFile, 1, "", {2, 0}, kArchiveTime, kArchiveTime, "newer"},
      {"h", kFile, 1, "", {1, 0}, kArchiveTime, kArchiveTime, "old"}}},
    {"FifosAndDeviceNodes",
     "    add('p', type=tarfile.FIFOTYPE, mode=0o640)\n"
     "    add('c', type=tarfile.CHRTYPE, devmajor=1, devminor=3)\n"
     "    add('b', type=tarfile.BLKTYPE, devmajor=259, devminor=65537)\n",
     {{"p", kFifo, 1, "", {0, 0}},
      {"c", kChar, 1, "", {0, 0}, kArchiveTime, kArchiveTime, "", 1, 3},
      {"b", kBlockDevice, 1, "", {0, 0}, kArchiveTime, kArchiveTime, "", 259, 65537}}},
    {"PaxTimesToTheNanosecond",
     "    add('t', mtime=9, pax_headers={'mtime': '1.5', 'atime': '2.000000001', 'ctime': '-1.25'})\n"
     "    add('not_a_time', mtime=7, pax_headers={'mtime': '1.5x'})\n"
     "    add('d/', type=tarfile.DIRTYPE, pax_headers={'mtime': '3.25', 'atime': '4'})\n",
     {{"t", kFile, 1, "", {1, 500'000'000}, {2, 1}, {-2, 750'000'000}},
      {"not_a_time", kFile, 1, "", {7, 0}},
      {"d", kDir, 2, "", {3, 250'000'000}, {4, 0}, {3, 250'000'000}}}},
    {"ImpliedDirectoriesTakeTheArchivesTime",
     "    add('a/b/f', b'x', mtime=5)\n    add('a/', type=tarfile.DIRTYPE, mtime=6)\n",
     {{"a", kDir, 3, "", {6, 0}},
      {"a/b", kDir, 2, "", kArchiveTime},
      {"a/b/f", kFile, 1, "", {5, 0}, kArchiveTime, kArchiveTime, "x"}}},
};

}  // namespace

namespace sim {
void PrintTo(TarTime t, std::ostream* os) { *os << t.sec << "s+" << t.nsec << "ns"; }
}  // namespace sim

namespace {

class HostNodes : public testing::TestWithParam<NodesCase> {};

TEST_P(HostNodes, AreWhatExtractionMakes) {
  const NodesCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, "PAX_FORMAT", c.members), "");
  std::string archive = (s.dir / "a.tar").string();
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  TarTime archive_time{st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)};
  sim::TarTree tree = sim::read_tar_tree(archive);
  EXPECT_TRUE(tree.skipped.empty()) << tree.skipped.front();
  std::vector<uint64_t> inodes = {tree.root->inode};
  for (const NodeAttributes& want : c.nodes) {
    SCOPED_TRACE(want.path);
    const TarNode* n = tree.find(want.path);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, want.kind);
    EXPECT_EQ(n->links, want.links);
    if (want.same_node_as.empty()) {
      EXPECT_EQ(std::count(inodes.begin(), inodes.end(), n->inode), 0) << "inode " << n->inode << " is another's";
      inodes.push_back(n->inode);
    } else {
      EXPECT_EQ(n, tree.find(want.same_node_as));
    }
    TarTime mtime = want.mtime == kArchiveTime ? archive_time : want.mtime;
    EXPECT_EQ(n->mtime, mtime);
    EXPECT_EQ(n->atime, want.atime == kArchiveTime ? mtime : want.atime);
    EXPECT_EQ(n->ctime, want.ctime == kArchiveTime ? mtime : want.ctime);
    EXPECT_EQ(n->device_major, want.device_major);
    EXPECT_EQ(n->device_minor, want.device_minor);
    if (want.kind != kFile) continue;
    ASSERT_EQ(n->size, want.data.size());
    std::ifstream in(archive, std::ios::binary);
    std::string at(want.data.size(), '\0');
    in.seekg(n->data_pos).read(at.data(), long(at.size()));
    EXPECT_EQ(at, want.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, HostNodes, testing::ValuesIn(kNodes),
                         [](const testing::TestParamInfo<NodesCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// ls's columns: names quoted as GNU tar quotes them by default, and the mode string.

struct QuoteCase {
  const char* name;
  const char* locale;
  std::string raw, quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuotedName : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuotedName, IsAsTarQuotesIt) {
  const QuoteCase& c = GetParam();
  ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr) << c.locale;
  EXPECT_EQ(sim::quoted_name(c.raw), c.quoted);
  setlocale(LC_CTYPE, "C");
}

INSTANTIATE_TEST_SUITE_P(
    Names, QuotedName,
    testing::Values(QuoteCase{"Plain", "C", "dir/a file.txt", "dir/a file.txt"},
                    QuoteCase{"PrintableAsciiEnds", "C", " !}~", " !}~"},
                    QuoteCase{"AsciiAmongUtf8", "C.UTF-8", "\xc3\xa9~ \xc3\xa9", "\xc3\xa9~ \xc3\xa9"},
                    QuoteCase{"Newline", "C", "new\nline", "new\\nline"},
                    QuoteCase{"Backslash", "C", "back\\slash", "back\\\\slash"},
                    QuoteCase{"EscapeSequence", "C", "esc\033[31m", "esc\\033[31m"},
                    QuoteCase{"ControlsWithLetters", "C", "\a\b\f\r\t\v", "\\a\\b\\f\\r\\t\\v"},
                    QuoteCase{"OtherControlsAndDelete", "C", std::string("\x01\x1f\x7f"), "\\001\\037\\177"},
                    QuoteCase{"Utf8InTheCLocale", "C", "caf\xc3\xa9", "caf\\303\\251"},
                    QuoteCase{"Utf8InAUtf8Locale", "C.UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
                    QuoteCase{"NoCharacterInAUtf8Locale", "C.UTF-8", "a\xff\xc3", "a\\377\\303"},
                    QuoteCase{"C1ControlInAUtf8Locale", "C.UTF-8", "\xc2\x9b", "\\302\\233"}),
    [](const testing::TestParamInfo<QuoteCase>& i) { return std::string(i.param.name); });

struct ModeCase {
  char type;
  uint32_t mode;
  const char* name;
  const char* text;
};

TEST(ModeText, IsAsTarShowsIt) {
  const ModeCase cases[] = {{'0', 0644, "f", "-rw-r--r--"},   {0, 0600, "f", "-rw-------"},
                            {'5', 0755, "d/", "drwxr-xr-x"},  {'0', 0755, "old/", "drwxr-xr-x"},
                            {'1', 04755, "h", "hrwsr-xr-x"},  {'0', 04644, "f", "-rwSr--r--"},
                            {'6', 02750, "p", "prwxr-s---"},  {'0', 02640, "f", "-rw-r-S---"},
                            {'5', 01777, "t/", "drwxrwxrwt"}, {'5', 01776, "T/", "drwxrwxrwT"},
                            {'3', 0600, "c", "crw-------"},   {'4', 0660, "b", "brw-rw----"},
                            {'2', 0777, "s", "lrwxrwxrwx"},   {'7', 0644, "c", "Crw-r--r--"}};
  for (const ModeCase& c : cases) {
    sim::TarMember m;
    m.type = c.type;
    m.mode = c.mode;
    m.name = c.name;
    EXPECT_EQ(sim::mode_text(m), c.text) << "type " << int(c.type) << " mode " << std::oct << c.mode;
  }
}

// ---------------------------------------------------------------------------------------
// The mount's read path: arcvol answers a read with as many bytes as asked for, the archive's
// bytes past the member included, so the mount must clip every read to the file's size.

// The mount's warning of files cut short names each by its path in the tree, depth first: the
// archive cut 300 bytes into the data of its last member, of 1000 bytes.
struct CutCase {
  const char* name;
  std::string members;  // Python lines, indented; the last member is the one cut, "" for none
  std::string cut;      // its path
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutFiles : public testing::TestWithParam<CutCase> {};

TEST_P(CutFiles, AreNamedByTheirPaths) {
  const CutCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, "GNU_FORMAT", c.members), "");
  fs::path archive = s.dir / "a.tar";
  if (!c.cut.empty()) {
    sim::TarTree whole = sim::read_tar_tree(archive.string());
    const TarNode* last = whole.find(c.cut);
    ASSERT_NE(last, nullptr);
    fs::resize_file(archive, uintmax_t(last->data_pos + 300));
  }
  std::string want = c.cut.empty() ? "" : c.cut + ": the archive ends 300 bytes into it (of 1000)";
  EXPECT_EQ(sim::cut_files(*sim::read_tar_tree(archive.string()).root), want);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, CutFiles,
    testing::Values(CutCase{"None", "    add('whole', b'w' * 1000)\n", ""},
                    CutCase{"AtTheRoot", "    add('whole', b'w' * 10)\n    add('cut', b'c' * 1000)\n", "cut"},
                    CutCase{"DeepAfterAnotherDirectory", "    add('a/b/x', b'w' * 10)\n    add('a/c/y', b'c' * 1000)\n",
                            "a/c/y"}),
    [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

struct ReadCase {
  const char* name;
  uint64_t off;
  size_t size;
  int count;  // what the read gives
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kMember = 700;  // "m"'s size; the archive goes on after it
constexpr uint8_t kSentinel = 0xA5;

class HostRead : public testing::TestWithParam<ReadCase> {};

TEST_P(HostRead, IsClippedToTheFilesSize) {
  const ReadCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, "GNU_FORMAT",
                          "    add('m', bytes(range(256)) * 2 + bytes(188))\n    add('next', b'N' * 5000)\n"),
            "");
  std::string archive = (s.dir / "a.tar").string();
  sim::TarTree tree = sim::read_tar_tree(archive);
  const TarNode* m = tree.find("m");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size, kMember);

  TestMachine machine;
  sim::BootOptions boot;
  boot.disks = {archive};
  boot.arcvol = sysroot_path("bin/arcvol");
  sim::System sys(machine, boot);
  ASSERT_EQ(sys.mount("arcvol", "/dev/disk0", "/mnt"), 0);
  Bytes reply = machine.rpc_from_host(sim::protocol::kVfsPid, "open",
                                      sim::protocol::encode("open", sim::protocol::kVfsPid, false,
                                                            {Value::str("/mnt/" + m->index_name)}));
  Decoded opened = sim::protocol::decode("open", sim::protocol::kVfsPid, true, reply);
  ASSERT_TRUE(opened.complete()) << opened.error;
  ASSERT_EQ(opened.num("error"), 0);

  std::vector<char> buf(c.size + 16, char(kSentinel));
  sim::HostRpc rpc = [&](int pid, const std::string& name, const Bytes& request) {
    return sim::Reply::of(machine.rpc_from_host(pid, name, request));
  };
  int got = sim::read_host_file(*m, opened.ptr("handle"), buf.data(), c.size, int64_t(c.off), sys.arcvol->pid(), rpc);
  ASSERT_EQ(got, c.count);
  size_t done = got > 0 ? size_t(got) : 0;
  for (size_t i = 0; i < done; ++i) {
    uint64_t at = c.off + i;
    ASSERT_EQ(uint8_t(buf[i]), at < 512 ? at % 256 : 0) << "byte " << i;
  }
  for (size_t i = done; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), kSentinel) << "byte " << i << " past the count";
}

INSTANTIATE_TEST_SUITE_P(Reads, HostRead,
                         testing::Values(ReadCase{"Whole", 0, kMember, int(kMember)},
                                         ReadCase{"PastTheEnd", 0, 4096, int(kMember)},
                                         ReadCase{"FromInsidePastTheEnd", 500, 4096, int(kMember) - 500},
                                         ReadCase{"OneByteBeforeTheEnd", kMember - 1, 100, 1},
                                         ReadCase{"AtTheEnd", kMember, 100, 0},
                                         ReadCase{"NegativePosition", uint64_t(-1), 100, -EINVAL}),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// A sparse file's reads: zeros for its holes, its chunks read from arcvol where each is stored,
// in every form GNU tar stores it, and EIO past where an archive cut short inside a chunk ends.

constexpr int kAll = INT32_MIN;  // a read that gives all it asks for

struct SparseReadCase {
  const char* name;
  uint64_t off;
  size_t size;
  bool cut = false;  // the archive ends 1,000 bytes before the last chunk's data does
  int count = kAll;  // what the read gives
};
void PrintTo(const SparseReadCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t kSparseSize = 300000;

class HostSparseRead : public testing::TestWithParam<SparseReadCase> {};

TEST_P(HostSparseRead, GivesTheFilesBytes) {
  const SparseReadCase& c = GetParam();
  for (const char* format : {"--format=gnu", "--format=pax --sparse-version=0.0", "--format=pax --sparse-version=0.1",
                             "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(format);
    Scratch s;
    std::string file = (s.dir / "middle").string(), archive = (s.dir / "a.tar").string();
    std::string make = "cd '" + s.dir.string() + "' && truncate -s " + std::to_string(kSparseSize) +
                       " middle && for at in 100000 295000; do head -c 5000 /dev/urandom | dd of=middle bs=4096 "
                       "seek=$at oflag=seek_bytes conv=notrunc status=none; done && tar --sparse " +
                       format + " -cf a.tar middle";
    ASSERT_EQ(std::system(make.c_str()), 0);
    sim::TarTree tree = sim::read_tar_tree(archive);
    const TarNode* m = tree.find("middle");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->sparse, nullptr);
    ASSERT_EQ(m->size, kSparseSize);
    ASSERT_GT(m->sparse->chunks.size(), 1u);
    if (c.cut) {
      fs::resize_file(archive, m->data_pos + m->sparse->stored() - 1000);
      tree = sim::read_tar_tree(archive);
      m = tree.find("middle");
      ASSERT_EQ(m->held, m->sparse->chunks.back().offset + m->sparse->chunks.back().size - 1000);
    }

    TestMachine machine;
    sim::BootOptions boot;
    boot.disks = {archive};
    boot.arcvol = sysroot_path("bin/arcvol");
    sim::System sys(machine, boot);
    ASSERT_EQ(sys.mount("arcvol", "/dev/disk0", "/mnt"), 0);
    sim::HostRpc rpc = [&](int pid, const std::string& name, const Bytes& request) {
      return sim::Reply::of(machine.rpc_from_host(pid, name, request));
    };
    uint32_t handle = 0;
    ASSERT_EQ(sim::open_host_file(*m, sys.arcvol->pid(), rpc, handle), 0);
    std::vector<char> buf(c.size + 16, char(kSentinel));
    int got = sim::read_host_file(*m, handle, buf.data(), c.size, int64_t(c.off), sys.arcvol->pid(), rpc);
    ASSERT_EQ(got, c.count == kAll ? int(c.size) : c.count);
    std::ifstream in(file, std::ios::binary);
    std::string want(size_t(std::max(got, 0)), '\0');
    in.seekg(int64_t(c.off)).read(want.data(), long(want.size()));
    EXPECT_EQ(std::string(buf.data(), want.size()), want);
    for (size_t i = want.size(); i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), kSentinel) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, HostSparseRead,
                         testing::Values(SparseReadCase{"Whole", 0, kSparseSize}, SparseReadCase{"InAHole", 50001, 333},
                                         SparseReadCase{"FromAHoleIntoData", 98303, 100},
                                         SparseReadCase{"FromDataIntoAHole", 106490, 20},
                                         SparseReadCase{"AcrossAChunk", 98000, 20000},
                                         SparseReadCase{"OneByteOfData", 100001, 1},
                                         SparseReadCase{"PastTheEnd", kSparseSize - 10, 100, false, 10},
                                         SparseReadCase{"AtTheEnd", kSparseSize, 100, false, 0},
                                         SparseReadCase{"BeforeTheCut", 90000, 20000, true},
                                         SparseReadCase{"AcrossTheCut", 290000, 10000, true, -EIO}),
                         [](const testing::TestParamInfo<SparseReadCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// The mount's files, each opened in arcvol once and shared by every read after: reading every
// file of an archive again and again sends one "open" for each file (a hard link is its
// target's file) and leaves arcvol's heap as the first reading left it. Replies come lent, as
// the mount takes them: a reply held while other reads go on keeps its bytes, and its handler
// goes on once it is let go.

struct SharedCase {
  const char* name;
  const char* format;
  std::string members;                                     // Python lines, as in write_archive
  std::vector<std::pair<std::string, std::string>> files;  // every file's path and bytes
  size_t opens;                                            // "open"s a reading sends: its files
};
void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

std::string numbered_files(int count) {
  std::string lines;
  for (int k = 0; k < count; ++k)
    lines += "    add('d/f" + std::to_string(k) + "', bytes((k * 7 + " + std::to_string(k) + ") % 251 for k in range(" +
             std::to_string(1000 + 97 * k) + ")))\n";
  return lines;
}

std::vector<std::pair<std::string, std::string>> numbered_bytes(int count) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < count; ++k) {
    std::string data;
    for (int i = 0; i < 1000 + 97 * k; ++i) data += char((i * 7 + k) % 251);
    files.emplace_back("d/f" + std::to_string(k), data);
  }
  return files;
}

const SharedCase kShared[] = {
    {"ManyFiles", "GNU_FORMAT", numbered_files(40), numbered_bytes(40), 40},
    {"PaxHeaders", "PAX_FORMAT", numbered_files(12), numbered_bytes(12), 12},
    {"HardLinksShareTheirTargetsHandle",
     "GNU_FORMAT",
     "    add('f', b'target bytes')\n    add('h', type=tarfile.LNKTYPE, linkname='f')\n"
     "    add('g', type=tarfile.LNKTYPE, linkname='f')\n    add('other', b'other bytes')\n",
     {{"f", "target bytes"}, {"h", "target bytes"}, {"g", "target bytes"}, {"other", "other bytes"}},
     2},
};

class SharedHandles : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedHandles, OneOpenForEveryFileAndTheHeapFlat) {
  const SharedCase& c = GetParam();
  Scratch s;
  ASSERT_EQ(write_archive(s.dir, c.format, c.members), "");
  std::string archive = (s.dir / "a.tar").string();
  sim::TarTree tree = sim::read_tar_tree(archive);
  TestMachine machine;
  sim::BootOptions boot;
  boot.disks = {archive};
  boot.arcvol = sysroot_path("bin/arcvol");
  sim::System sys(machine, boot);
  ASSERT_EQ(sys.mount("arcvol", "/dev/disk0", "/mnt"), 0);
  const sim::Process& arcvol = *sys.arcvol;
  auto heap = [&] { return arcvol.read32(arcvol.symbol("l_inuse")); };
  size_t opens = 0;
  sim::HostRpc rpc = [&](int pid, const std::string& name, const Bytes& request) {
    opens += name == "open";
    std::optional<sim::Reply> got;
    machine.rpc_lent(1, pid, name, request, [&](sim::Reply r) { got = std::move(r); });
    machine.run();
    return got ? *got : sim::Reply{};
  };
  sim::HostFiles files(arcvol.pid(), rpc);

  std::vector<uint32_t> heaps;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    sim::Reply held;  // the reply of the file before, still held while this one is read
    const uint8_t* held_bytes = nullptr;
    std::string held_want;
    for (const auto& [path, want] : c.files) {
      const TarNode* n = tree.find(path);
      ASSERT_NE(n, nullptr) << path;
      std::vector<char> buf(want.size() + 16, char(kSentinel));
      ASSERT_EQ(files.read(*n, buf.data(), buf.size() - 16, 0), int(want.size())) << path;
      EXPECT_EQ(std::string(buf.data(), want.size()), want) << path;
      for (size_t i = want.size(); i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), kSentinel) << path << " byte " << i;
      if (held_bytes) EXPECT_EQ(std::string(reinterpret_cast<const char*>(held_bytes), held_want.size()), held_want);
      held = sim::Reply{};
      ASSERT_EQ(files.lend(*n, want.size() + 100, 0, held, held_bytes), int(want.size())) << path;
      held_want = want;
      EXPECT_EQ(machine.replies_lent(), held.hold ? 1u : 0u);
    }
    held = sim::Reply{};
    machine.run();  // the last lent reply's handler goes on and ends
    EXPECT_EQ(machine.replies_lent(), 0u);
    EXPECT_EQ(opens, c.opens) << "after pass " << pass;
    heaps.push_back(heap());
  }
  EXPECT_EQ(heaps[1], heaps[0]);
  EXPECT_EQ(heaps[2], heaps[0]);
  EXPECT_TRUE(machine.faults().empty()) << machine.faults().front().message();
  EXPECT_TRUE(machine.reports().empty()) << machine.reports().front().text;
}

INSTANTIATE_TEST_SUITE_P(Archives, SharedHandles, testing::ValuesIn(kShared),
                         [](const testing::TestParamInfo<SharedCase>& i) { return std::string(i.param.name); });

}  // namespace
