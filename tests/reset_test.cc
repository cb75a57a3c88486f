// The machine's reset against a new machine: hundreds of inputs through one booted machine put
// back to its snapshot before each, every outcome (replies, faults, reports, buffers held, the
// instruction count) the same as a freshly booted machine's for the same input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/system.h"

namespace {

namespace fs = std::filesystem;
using sim::Bytes;
using sim::protocol::Value;

constexpr uint64_t kBudget = 50'000'000;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (!p || pclose(p) != 0) ADD_FAILURE() << cmd << ": " << out;
  return out;
}

Bytes file_bytes(const fs::path& path) {
  Bytes b(fs::file_size(path));
  FILE* f = fopen(path.c_str(), "rb");
  if (!f || fread(b.data(), 1, b.size(), f) != b.size()) ADD_FAILURE() << "cannot read " << path;
  if (f) fclose(f);
  return b;
}

void spill(const fs::path& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size()) || fclose(f) != 0)
    ADD_FAILURE() << "cannot write " << path;
}

// One input: an archive, then requests to arcvol as the fuzz targets send them.
struct Input {
  Bytes archive;
  struct Step {
    enum { open, read, open_forged } kind;
    std::string name;
    int32_t size = 0, pos = 0;
  };
  std::vector<Step> steps;
};

// arcvol booted on a machine serving the archive file, which each input rewrites.
struct Booted {
  sim::Machine m;
  sim::System sys;
  explicit Booted(const fs::path& disk) : m(options()), sys(m, boot(disk)) {}
  static sim::MachineOptions options() {
    sim::MachineOptions o;
    o.instruction_budget = kBudget;
    return o;
  }
  static sim::BootOptions boot(const fs::path& disk) {
    sim::BootOptions b;
    b.disks = {disk.string()};
    b.arcvol = sysroot_path("bin/arcvol");
    b.console = sim::DeviceDriver::no_console();
    return b;
  }

  // Everything the input leads to, as text: every reply's bytes, or why there was none; then the
  // faults, reports, buffers held and the instruction count.
  std::string outcome(const Input& in) {
    std::ostringstream out;
    int arcvol = sys.arcvol->pid();
    auto send = [&](const std::string& name, const Bytes& request) -> Bytes {
      try {
        Bytes reply = m.rpc_from_host(arcvol, name, request);
        out << name << ":";
        for (uint8_t b : reply) out << ' ' << int(b);
        out << '\n';
        return reply;
      } catch (const sim::GuestError& e) {
        out << name << " failed: " << e.what() << '\n';
        return {};
      }
    };
    Bytes mounted = send("mount", Bytes{'/', 'd', 'e', 'v', '/', 'd', 'i', 's', 'k', '0', 0});
    uint32_t fs = mounted.size() >= 8
                      ? sim::protocol::decode("mount", sim::protocol::Server::driver, true, mounted).ptr("fs")
                      : 0;
    uint32_t handle = 0;
    for (const Input::Step& s : in.steps) {
      if (s.kind == Input::Step::read) {
        send("read", sim::protocol::encode("read", sim::protocol::Server::driver, false,
                                           {Value::ptr(handle), Value::num(s.size), Value::num(s.pos)}));
        continue;
      }
      uint32_t on = s.kind == Input::Step::open ? fs : fs + 16;
      Bytes reply = send("open", sim::protocol::encode("open", sim::protocol::Server::driver, false,
                                                       {Value::str(s.name), Value::ptr(on)}));
      sim::protocol::Decoded d = sim::protocol::decode("open", sim::protocol::Server::driver, true, reply);
      if (d.complete() && d.num("error") == 0) handle = d.ptr("handle");
    }
    for (const sim::Fault& f : m.faults()) out << "fault: " << f.message() << '\n';
    for (const sim::Report& r : m.reports()) out << "report: " << r.text << '\n';
    for (const sim::Machine::HeldBuffer& b : m.held_buffers()) out << "held: " << b.text() << '\n';
    out << "serial: " << m.serial() << "\ninstructions: " << m.instructions() << '\n';
    return out.str();
  }
};

// The archives of one writer, cut and with header bytes changed, behind requests drawn from a
// seed: sizes from none to past the heap's first run, positions inside, past the end and
// negative, names that are there and not, and opens on a handle arcvol never gave.
std::vector<Input> inputs(const Bytes& archive, const std::vector<std::string>& names, int count) {
  std::mt19937 rng(22);
  std::vector<Input> out;
  for (int i = 0; i < count; ++i) {
    Input in{archive, {}};
    switch (i % 4) {
      case 1:  // header bytes changed
        for (int k = 0; k < 1 + int(rng() % 6); ++k)
          in.archive[rng() % std::min<size_t>(in.archive.size(), 2048)] = uint8_t(rng());
        break;
      case 2: in.archive.resize(rng() % in.archive.size()); break;  // cut anywhere
      case 3: in.archive.resize(512 * (rng() % 6)); break;          // cut at a header
    }
    for (int k = 0; k < 1 + int(rng() % 8); ++k) {
      Input::Step s{Input::Step::read, "", 0, 0};
      switch (rng() % 5) {
        case 0: s = {Input::Step::open, names[rng() % names.size()]}; break;
        case 1: s = {Input::Step::open, "not there"}; break;
        case 2: s = {Input::Step::open_forged, names[rng() % names.size()]}; break;
        default: {
          const int32_t sizes[] = {0, 1, 100, 4096, 70000, 300000, -1};
          const int32_t positions[] = {0, 3, 511, 5000, 1 << 20, -7};
          s.size = sizes[rng() % 7];
          s.pos = positions[rng() % 6];
        }
      }
      in.steps.push_back(s);
    }
    out.push_back(std::move(in));
  }
  return out;
}

struct Writer {
  const char* name;
  const char* command;  // writes a.tar in the current directory from the tree in src/
};

class Reset : public testing::TestWithParam<Writer> {};

TEST_P(Reset, EveryOutcomeIsAFreshMachines) {
  fs::path dir = fs::temp_directory_path() / ("arcvol-reset-" + std::to_string(getpid()) + "-" + GetParam().name);
  fs::remove_all(dir);
  fs::create_directories(dir / "src/d");
  spill(dir / "src/a.txt", Bytes{'a', 'l', 'p', 'h', 'a', '\n'});
  spill(dir / "src/d/big", Bytes(200000, 0x5A));
  spill(dir / "src/empty", {});
  shell("cd " + dir.string() + " && " + GetParam().command);
  Bytes archive = file_bytes(dir / "a.tar");
  fs::path disk = dir / "disk.tar";
  spill(disk, archive);

  Booted reset(disk);
  reset.m.snapshot();
  std::vector<Input> all = inputs(archive, {"a.txt", "d/big", "empty", "d/"}, 100);
  for (size_t i = 0; i < all.size(); ++i) {
    spill(disk, all[i].archive);
    if (i > 0) reset.m.reset();
    std::string got = reset.outcome(all[i]);
    std::string want = Booted(disk).outcome(all[i]);
    ASSERT_EQ(got, want) << "input " << i;
  }
  fs::remove_all(dir);
}

// A disk file that grew after the machine booted, as an input rewrites it between resets: the
// reset machine reads it to its new end, as a fresh one does.
TEST_P(Reset, ReadsADiskGrownSinceItBooted) {
  fs::path dir = fs::temp_directory_path() / ("arcvol-reset-grown-" + std::to_string(getpid()) + "-" + GetParam().name);
  fs::remove_all(dir);
  fs::create_directories(dir / "src/d");
  spill(dir / "src/a.txt", Bytes{'a', '\n'});
  spill(dir / "src/empty", {});
  spill(dir / "src/d/big", Bytes(10, 0x5A));
  shell("cd " + dir.string() + " && " + GetParam().command);
  fs::path disk = dir / "disk.tar";
  spill(disk, file_bytes(dir / "a.tar"));
  Booted reset(disk);
  reset.m.snapshot();
  spill(dir / "src/d/big", Bytes(200000, 0x5B));
  fs::remove(dir / "a.tar");
  shell("cd " + dir.string() + " && " + GetParam().command);
  Input grown{file_bytes(dir / "a.tar"), {{Input::Step::open, "d/big"}, {Input::Step::read, "", 4096, 150000}}};
  spill(disk, grown.archive);
  reset.m.reset();
  std::string got = reset.outcome(grown);
  EXPECT_EQ(got, Booted(disk).outcome(grown));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, Reset,
    testing::Values(Writer{"GnuTar", "tar --format=gnu -cf a.tar -C src a.txt d empty"},
                    Writer{"PythonTarfile",
                           "python3 -c 'import tarfile; t = tarfile.open(\"a.tar\", \"w\"); "
                           "[t.add(\"src/\" + n, n) for n in (\"a.txt\", \"d\", \"empty\")]; t.close()'"},
                    Writer{"Busybox",
                           "command -v busybox >/dev/null && cd src && busybox tar -cf ../a.tar a.txt d empty"}),
    [](const testing::TestParamInfo<Writer>& i) { return std::string(i.param.name); });

// A process stopped by a fault, and code written over before it first ran: the reset brings
// the process back, and the code as it was, translated again.
TEST(Reset, BringsBackAStoppedProcessAndItsCode) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  m.snapshot();
  uint32_t at = p.symbol("answer");
  Bytes code = p.read(at, 8);
  p.write(at, Bytes{0xB8, 7, 0, 0, 0, 0xC3});  // mov $7, %eax; ret
  EXPECT_EQ(m.call(p, "answer"), 7u) << "the code written runs";
  m.reset();
  EXPECT_EQ(p.read(at, 8), code);
  EXPECT_EQ(m.call(p, "answer"), 42u) << "after the reset, the code as it was";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    m.reset();
    EXPECT_THROW(m.call(p, "write_null"), sim::GuestError);
    EXPECT_FALSE(p.alive());
    EXPECT_EQ(m.faults().size(), 1u);
    m.reset();
    EXPECT_TRUE(p.alive());
    EXPECT_TRUE(m.faults().empty());
    EXPECT_EQ(m.call(p, "answer"), 42u);
  }
}

// Pages mapped since the snapshot are gone after the reset, for the guest's stores as for its
// loads, however often it stored to them before.
TEST(Reset, TakesAwayPagesMappedSince) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  m.snapshot();
  uint32_t page = m.call(p, "fresh_page");
  ASSERT_NE(page, 0u);
  for (uint32_t i = 0; i < 3; ++i) m.call(p, "store_at", {page + 4 * i, i + 5});
  EXPECT_EQ(p.read32(page + 8), 7u);
  m.reset();
  EXPECT_FALSE(p.mapped(page, sim::kPage));
  EXPECT_THROW(m.call(p, "store_at", {page + 8, 9}), sim::GuestError);
  ASSERT_EQ(m.faults().size(), 1u);
  EXPECT_EQ(m.faults()[0].what.rfind("write to unmapped address", 0), 0u) << m.faults()[0].what;
}

}  // namespace
