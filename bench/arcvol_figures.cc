// arcvol's own figures: mounting archives of 1,000 to 100,000 members (made here by Python's
// tarfile), opening the first, middle and last of them, and reading a 16 MiB member in chunks
// of 512 B to 1 MiB through fread, beside what bounds that read: the same bytes copied by a
// guest byte loop with no RPC (the road of a read copies every byte three times in guest
// code, so a third of that loop is its ceiling) and by the library's word copy, and beside it
// what users pick instead (side_by_side.cc).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "front/tar_tree.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/system.h"

namespace {

using bench::Figure;
using sim::protocol::Value;

constexpr uint32_t kBig = 16 << 20;
constexpr int kRepeats = 3;

std::string work_dir() {
  static const std::string dir = bench::scratch_dir("arcvol");
  return dir;
}

using bench::run;

// An archive of n small members m0 ... m(n-1), written by Python's tarfile.
std::string members_archive(uint32_t n) {
  std::string path = work_dir() + "/members" + std::to_string(n) + ".tar";
  run("python3 -c 'import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], \"w\", format=tarfile.GNU_FORMAT) as t:\n"
      "  for k in range(int(sys.argv[2])):\n"
      "    data = (\"member %d\\n\" % k).encode()\n"
      "    info = tarfile.TarInfo(\"m%d\" % k)\n"
      "    info.size = len(data)\n"
      "    t.addfile(info, io.BytesIO(data))' " +
      path + " " + std::to_string(n));
  return path;
}

std::string big_archive() {
  std::string dir = work_dir() + "/big";
  std::filesystem::create_directories(dir);
  run("head -c " + std::to_string(kBig) + " /dev/urandom > " + dir + "/big.bin && tar --format=gnu -C " + dir +
      " -cf " + work_dir() + "/big.tar big.bin");
  return work_dir() + "/big.tar";
}

// A booted machine with the archive as /dev/disk0, ready to mount it.
struct Booted {
  sim::Machine m;
  sim::System sys;
  Booted(const std::string& archive, sim::Cpu cpu)
      : m(bench::options_for(cpu, {.instruction_budget = 100'000'000'000ull, .record_kernel_calls = true})),
        sys(m, boot(archive)) {}
  static sim::BootOptions boot(const std::string& archive) {
    sim::BootOptions o;
    o.disks = {archive};
    o.arcvol = sysroot_path("bin/arcvol");
    o.arcvol_pages = 1u << 18;  // 1 GiB, room for the index of a million members
    return o;
  }
  int32_t vfs_error(const std::string& name, const std::vector<Value>& fields) {
    sim::Bytes reply = m.rpc_from_host(sim::protocol::kVfsPid, name,
                                       sim::protocol::encode(name, sim::protocol::kVfsPid, false, fields));
    return sim::protocol::decode(name, sim::protocol::kVfsPid, true, reply).num("error");
  }
  void mount() {
    if (sys.mount("arcvol", "/dev/disk0", "/mnt") != 0) throw std::runtime_error("arcvol did not mount the archive");
  }
  uint64_t inuse() const {
    const sim::Process& p = *sys.arcvol;
    return p.read32(p.symbol("l_inuse")) | uint64_t(p.read32(p.symbol("l_inuse") + 4)) << 32;
  }
  size_t rpc_calls() const {
    size_t n = 0;
    for (const sim::KernelCall& k : m.kernel_calls()) n += k.eax == 15;
    return n;
  }
};

std::string plain_name(uint32_t k) { return "m" + std::to_string(k); }

// The mount of an archive of members called name(0) ... name(members - 1), repeats times, and
// opens of its first, middle and last member; the mount's figure, with note after its name.
void mount_and_open(std::vector<Figure>& out, uint32_t members, const std::string& archive,
                    std::string (*name)(uint32_t), int repeats, const std::string& note, sim::Cpu cpu) {
  std::string count = std::to_string(members);
  Figure mount{"mount, " + count + " members" + note + bench::on(cpu)};
  std::vector<Figure> opens;
  double rpcs = 0, heap = 0;
  for (int i = 0; i < repeats; ++i) {
    Booted b(archive, cpu);
    uint64_t instructions = b.m.instructions(), heap_before = b.inuse();
    size_t calls = b.rpc_calls();
    auto t0 = bench::Clock::now();
    b.mount();
    mount.seconds.push_back(bench::seconds_since(t0));
    mount.instructions = double(b.m.instructions() - instructions);
    rpcs = double(b.rpc_calls() - calls) + 1;  // arcvol's own requests, and the mount itself
    heap = double(b.inuse() - heap_before);
    if (i + 1 < repeats) continue;
    for (auto [which, k] : {std::pair{"first", 0u}, {"middle", members / 2}, {"last", members - 1}}) {
      std::string path = "/mnt/" + name(k);
      Figure open = bench::measure(std::string("open of the ") + which + " of " + count + bench::on(cpu), 5, [&] {
        uint64_t before = b.m.instructions();
        if (b.vfs_error("open", {Value::str(path)}) != 0) throw std::runtime_error("open of a member failed");
        return b.m.instructions() - before;
      });
      open.derived = {{"µs", open.min_s() * 1e6}};
      opens.push_back(open);
    }
  }
  mount.derived = {{"instr/member", mount.instructions / members},
                   {"RPCs/member", rpcs / members},
                   {"heap B/member", heap / members}};
  out.push_back(mount);
  out.insert(out.end(), opens.begin(), opens.end());
}

// An archive of a million members, as an image data set has: arcvol's mount of it once (its heap
// per member beside ratarmount's published index of 1.26 M members at 116 bytes each), and the
// front door's mount of it as a person runs it, with default options: the time until the
// directory is mounted, a find | wc -l over it, and the host memory peak of the whole process.
constexpr uint32_t kMillion = 1'000'000;

std::string directory_name(uint32_t k) {
  char name[32];
  snprintf(name, sizeof name, "d%03u/m%07u", k / 1000, k);
  return name;
}

bool mounted_at(const std::string& dir) { return std::system(("mountpoint -q " + dir).c_str()) == 0; }

void front_door_mount(std::vector<Figure>& out, const std::string& archive, sim::Cpu cpu) {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v fusermount3 >/dev/null") != 0) {
    fprintf(stderr, "skipped the front door's mount of a million members: no FUSE here\n");
    return;
  }
  std::string dir = work_dir() + "/mnt";
  std::filesystem::create_directories(dir);
  auto t0 = bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    const char* machine = cpu == sim::Cpu::native ? "native" : "emulated";
    execl(MACHINE_PATH, "machine", "mount", "--machine", machine, archive.c_str(), dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  double tree_peak = 0;
  while (!mounted_at(dir)) {
    if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the front door's mount ended first");
    tree_peak = std::max(tree_peak, bench::tree_pss_mib(pid));
    usleep(100'000);
  }
  double until_mounted = bench::seconds_since(t0);
  auto t1 = bench::Clock::now();
  std::string count = work_dir() + "/find.count";
  run("find " + dir + " | wc -l > " + count);
  double find_s = bench::seconds_since(t1);
  tree_peak = std::max(tree_peak, bench::tree_pss_mib(pid));
  uint64_t paths = 0;
  if (FILE* f = fopen(count.c_str(), "r")) {
    if (fscanf(f, "%" SCNu64, &paths) != 1) paths = 0;
    fclose(f);
  }
  run("fusermount3 -u " + dir);
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || status != 0) throw std::runtime_error("the front door's mount failed");
  if (paths != kMillion + kMillion / 1000 + 1) throw std::runtime_error("find saw " + std::to_string(paths) + " paths");
  Figure f{"arcvol.sh mount, 1000000 members, until mounted" + bench::on(cpu)};
  f.seconds = {until_mounted};
  f.derived = {{"s find | wc -l", find_s},
               {"host peak MiB", double(usage.ru_maxrss) / 1024},
               {"tree PSS peak MiB", tree_peak}};
  out.push_back(f);
}

// The front door's ls of it as a child process, its lines to a file: the time until it ends
// (the host's tree and its lines made beside the driver's walk), and its host memory peak.
void front_door_ls(std::vector<Figure>& out, const std::string& archive, sim::Cpu cpu) {
  std::string listed = work_dir() + "/ls.out";
  auto t0 = bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    const char* machine = cpu == sim::Cpu::native ? "native" : "emulated";
    if (!freopen(listed.c_str(), "w", stdout)) _exit(127);
    execl(MACHINE_PATH, "machine", "ls", "--machine", machine, archive.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || status != 0) throw std::runtime_error("the front door's ls failed");
  Figure f{"arcvol.sh ls, 1000000 members" + bench::on(cpu)};
  f.seconds = {bench::seconds_since(t0)};
  std::ifstream lines(listed);
  if (std::count(std::istreambuf_iterator<char>(lines), {}, '\n') != kMillion)
    throw std::runtime_error("ls listed other than a million members");
  f.derived = {{"host peak MiB", double(usage.ru_maxrss) / 1024}};
  out.push_back(f);
}

// The host's own reading of the archive, which ls and mount do beside the driver's walk (the
// tree tar -t shows and the windows that serve it), alone: the walk cannot end before it does.
void host_tree(std::vector<Figure>& out, const std::string& archive) {
  Figure f = bench::measure("the host's tree of 1000000 members", kRepeats, [&] {
    if (sim::read_tar_tree(archive).members.size() != kMillion)
      throw std::runtime_error("the tree is short of members");
    return uint64_t(0);
  });
  f.instructions = -1;  // host code: no guest instructions
  f.derived = {{"ns/member", f.min_s() * 1e9 / kMillion}};
  out.push_back(f);
}

void million_members(std::vector<Figure>& out) {
  std::string archive = work_dir() + "/million.tar";
  run("python3 " SOURCE_DIR "/tests/tarfile_members.py " + archive + " " + std::to_string(kMillion));
  host_tree(out, archive);
  for (sim::Cpu cpu : bench::machines()) {
    mount_and_open(out, kMillion, archive, directory_name, 1, "; ratarmount's index of 1.26 M: 116 B/member", cpu);
    front_door_ls(out, archive, cpu);
    front_door_mount(out, archive, cpu);
  }
}

// Reads of the 16 MiB member by a guest client, and what bounds them; gives the MB/s of the
// read in 64 KiB chunks.
double big_read(std::vector<Figure>& out, const std::string& archive, sim::Cpu cpu) {
  double byte_loop_mbs = 0;
  {
    Figure f{"16 MiB copied by a guest byte loop" + bench::on(cpu)};
    for (int i = 0; i < kRepeats; ++i) {
      sim::Machine m(bench::options_for(cpu));
      sim::Process& p = m.load(guest_image("loops"));
      uint32_t from = p.map_scratch(kBig / sim::kPage), to = p.map_scratch(kBig / sim::kPage + 384);
      auto t0 = bench::Clock::now();
      uint64_t before = m.instructions();
      m.call(p, "copy_bytes", {to + (384u << 12), from, kBig});
      f.seconds.push_back(bench::seconds_since(t0));
      f.instructions = double(m.instructions() - before);
    }
    byte_loop_mbs = kBig / f.min_s() / 1e6;
    f.derived = {{"MB/s", byte_loop_mbs}, {"instr/byte", f.instructions / kBig}};
    out.push_back(f);
  }
  {
    Figure f{"16 MiB copied by the library's word copy (realloc)" + bench::on(cpu)};
    for (int i = 0; i < kRepeats; ++i) {
      sim::Machine m(bench::options_for(cpu));
      sim::Process& p = m.load(guest_image("heap_guest"));
      uint32_t block = m.call(p, "malloc", {kBig});
      auto t0 = bench::Clock::now();
      uint64_t before = m.instructions();
      if (!block || !m.call(p, "realloc", {block, kBig + 1})) throw std::runtime_error("no room to copy 16 MiB");
      f.seconds.push_back(bench::seconds_since(t0));
      f.instructions = double(m.instructions() - before);
    }
    f.derived = {{"MB/s", kBig / f.min_s() / 1e6}, {"instr/byte", f.instructions / kBig}};
    out.push_back(f);
  }
  double read_64k_mbs = 0;
  for (uint32_t chunk : {512u, 4096u, 65536u, 1u << 20}) {
    Figure f{"16 MiB read through arcvol in " +
             (chunk < 1024        ? std::to_string(chunk) + " B"
              : chunk < (1 << 20) ? std::to_string(chunk >> 10) + " KiB"
                                  : "1 MiB") +
             " chunks" + bench::on(cpu)};
    for (int i = 0; i < kRepeats; ++i) {
      Booted b(archive, cpu);
      b.mount();
      sim::Process& client = b.m.load(guest_image("member_reader"));
      // The buffer starts 1.5 MiB into its pages, as the copy loop's does: the replies' bytes
      // lie at its own offsets modulo 1 MiB otherwise, and each step of the client's copy out
      // of a 1 MiB reply would take two pages sharing an entry of the engine's 256-entry TLB.
      uint32_t path = client.map_scratch(1), into = client.map_scratch(kBig / sim::kPage + 384) + (384u << 12);
      client.write(path, sim::Bytes{'/', 'm', 'n', 't', '/', 'b', 'i', 'g', '.', 'b', 'i', 'n', 0});
      auto t0 = bench::Clock::now();
      uint64_t before = b.m.instructions();
      if (b.m.call(client, "read_member", {path, into, kBig, chunk}) != kBig) throw std::runtime_error("short read");
      f.seconds.push_back(bench::seconds_since(t0));
      f.instructions = double(b.m.instructions() - before);
    }
    double mbs = kBig / f.min_s() / 1e6;
    if (chunk == 65536u) read_64k_mbs = mbs;
    f.derived = {{"MB/s", mbs}, {"instr/byte", f.instructions / kBig}, {"of ceiling", mbs / (byte_loop_mbs / 3)}};
    out.push_back(f);
  }
  return read_64k_mbs;
}

}  // namespace

std::vector<bench::Figure> bench::copy_figures() {
  std::vector<Figure> out;
  std::string archive = big_archive();
  for (sim::Cpu cpu : machines()) big_read(out, archive, cpu);
  std::filesystem::remove_all(work_dir());
  return out;
}

// The proportional set sizes of a process and of every process it started, summed: the host
// memory the run holds, with what they share (the native machine's guest memory, mapped by the
// machine and by the guest's own process) counted once.
double bench::tree_pss_mib(pid_t root) {
  double total = 0;
  for (std::vector<pid_t> todo = {root}; !todo.empty();) {
    std::string proc = "/proc/" + std::to_string(todo.back());
    todo.pop_back();
    double kib = 0;
    std::ifstream rollup(proc + "/smaps_rollup");
    for (std::string word; rollup >> word;)
      if (word == "Pss:" && rollup >> kib) break;
    total += kib / 1024;
    std::error_code absent;  // the process ended meanwhile
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", absent)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;) todo.push_back(child);
    }
  }
  return total;
}

std::vector<bench::Figure> bench::arcvol_figures() {
  std::vector<Figure> out;
  for (sim::Cpu cpu : machines())
    for (uint32_t n : {1000u, 10000u, 100000u})
      mount_and_open(out, n, members_archive(n), plain_name, kRepeats, "", cpu);
  million_members(out);
  std::string archive = big_archive();
  double fastest_64k_mbs = 0;  // the native machine's, where there is one
  for (sim::Cpu cpu : machines()) fastest_64k_mbs = big_read(out, archive, cpu);
  bench::side_by_side(out, archive, "big.bin", work_dir() + "/big/big.bin", fastest_64k_mbs);
  std::filesystem::remove_all(work_dir());
  return out;
}
