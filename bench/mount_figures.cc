// The host mount beside the FUSE file systems users pick instead, on the native machine, each
// over the same tree in the same run: Debian's squashfuse on an uncompressed image of the tree
// (mksquashfs), bindfs over the extracted tree (the FUSE ceiling: every read a round trip to a
// file system that only passes it on), and the extracted tree itself.
//
//   - every file of 100,000 members (tests/tarfile_members.py) read by tar -c to a pipe, as a
//     backup or a build reads a tree (tar -cf /dev/null would read no file: GNU tar sees the
//     null device and skips their bytes); with the host memory peak of each file system's
//     process, and arcvol's heap after every file was read once and again (in-process, through
//     the mount's own handles);
//   - one reader of a 128 MiB member, and eight readers of eight at once;
//   - the first sequential read of a 1 GiB member through a fresh mount, with the peak of the
//     mount's memory (the proportional set sizes of the machine and its guest processes) while
//     it streams; and `machine cat` of the same member beside tar -xOf.
// Every mount is made afresh for each run, so no run reads the pages of the one before; the
// archive and the image are in the host's page cache, as the extracted tree is.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "front/host_file.h"
#include "front/tar_tree.h"
#include "guest_support.h"
#include "kernel/cpu.h"
#include "services/system.h"

namespace {

using bench::Figure;

constexpr uint32_t kMembers = 100'000;
constexpr int kReaders = 8;
constexpr uint64_t kReaderBytes = 128ull << 20, kGiB = 1ull << 30;

bool ran(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
void run(const std::string& cmd) {
  if (!ran(cmd)) throw std::runtime_error("failed: " + cmd);
}

std::string work_dir() {
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / ("arcvol-mounts-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

bool mounted_at(const std::string& dir) { return ran("mountpoint -q " + dir); }

// One file system at dir while it lives: ours (the machine's mount in a child), squashfuse or
// bindfs (daemons that are up when their command returns).
class Mount {
 public:
  enum class Kind { ours, squashfuse, bindfs };
  Mount(Kind kind, const std::string& source, const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (kind == Kind::squashfuse) run("squashfuse " + source + " " + dir);
    if (kind == Kind::bindfs) run("bindfs -r " + source + " " + dir);
    if (kind == Kind::ours) {
      pid_ = fork();
      if (pid_ == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(MACHINE_PATH, MACHINE_PATH, "mount", "--machine", "native", source.c_str(), dir.c_str(), nullptr);
        _exit(127);
      }
    }
    for (int i = 0; i < 1200 && !mounted_at(dir); ++i) {
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("our mount ended first");
      usleep(50'000);
    }
    if (!mounted_at(dir)) throw std::runtime_error("no mount came up at " + dir);
  }
  ~Mount() { unmount(); }
  pid_t pid() const { return pid_; }
  // Takes the mount down; our machine's host memory peak in MiB (0 for the others).
  double unmount() {
    if (done_) return peak_;
    done_ = true;
    ran("fusermount3 -u " + dir_ + " 2>/dev/null || umount " + dir_);
    if (pid_ > 0) {
      rusage ru{};
      int status = 0;
      wait4(pid_, &status, 0, &ru);
      peak_ = double(ru.ru_maxrss) / 1024;
    }
    return peak_;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool done_ = false;
  double peak_ = 0;
};

using Kind = Mount::Kind;

// Seconds to read every path with cat, all at once; throws unless each gives its size.
double read_at_once(const std::vector<std::string>& paths, uint64_t each) {
  auto t0 = bench::Clock::now();
  std::vector<std::thread> readers;
  std::atomic<bool> whole{true};
  for (const std::string& p : paths)
    readers.emplace_back([&, p] {
      std::vector<char> buf(1 << 20);
      int fd = open(p.c_str(), O_RDONLY);
      uint64_t got = 0;
      for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0;) got += uint64_t(n);
      if (fd >= 0) close(fd);
      if (got != each) whole = false;
    });
  for (std::thread& t : readers) t.join();
  if (!whole) throw std::runtime_error("a read came back short: " + paths.front());
  return bench::seconds_since(t0);
}

struct Trees {
  std::string members, members_tree, members_image;  // the 100,000 members
  std::string big, big_tree, big_image;              // 8 × 128 MiB and 1 GiB
};

Trees make_trees() {
  Trees t;
  std::string w = work_dir();
  t.members = w + "/members.tar", t.members_tree = w + "/members", t.members_image = w + "/members.sqfs";
  run("python3 " SOURCE_DIR "/tests/tarfile_members.py " + t.members + " " + std::to_string(kMembers));
  run("mkdir -p " + t.members_tree + " && tar -C " + t.members_tree + " -xf " + t.members);
  t.big = w + "/big.tar", t.big_tree = w + "/big", t.big_image = w + "/big.sqfs";
  run("mkdir -p " + t.big_tree);
  for (int i = 0; i < kReaders; ++i)
    run("head -c " + std::to_string(kReaderBytes) + " /dev/urandom > " + t.big_tree + "/r" + std::to_string(i));
  run("head -c " + std::to_string(kGiB) + " /dev/urandom > " + t.big_tree + "/g");
  run("tar -C " + t.big_tree + " -cf " + t.big + " .");
  // Uncompressed, as the archive is.
  for (auto [tree, image] : {std::pair{t.members_tree, t.members_image}, {t.big_tree, t.big_image}})
    run("mksquashfs " + tree + " " + image +
        " -noI -noD -noF -noX -no-duplicates -processors 8 -no-progress -quiet >/dev/null");
  run("cat " + t.members + " " + t.big + " " + t.members_image + " " + t.big_image + " >/dev/null");
  return t;
}

std::string label(Kind k) {
  return k == Kind::ours ? "our mount (native)" : k == Kind::squashfuse ? "squashfuse" : "bindfs";
}
std::string source(Kind k, const std::string& archive, const std::string& image, const std::string& tree) {
  return k == Kind::ours ? archive : k == Kind::squashfuse ? image : tree;
}

// tar -c of the whole tree to a pipe, through each file system and on the extracted tree.
void tree_rows(std::vector<Figure>& out, const Trees& t) {
  std::string dir = work_dir() + "/mnt";
  double squash = 0;
  auto tar_of = [](const std::string& root) {
    run("tar -C " + root + " -cf - . | cat >/dev/null");
    return uint64_t(0);
  };
  for (Kind k : {Kind::squashfuse, Kind::bindfs, Kind::ours}) {
    Figure f{"every file of 100,000 members, tar -c, " + label(k)};
    double peak = 0;
    for (int i = 0; i < 1; ++i) {
      Mount m(k, source(k, t.members, t.members_image, t.members_tree), dir);
      auto t0 = bench::Clock::now();
      tar_of(dir);
      f.seconds.push_back(bench::seconds_since(t0));
      peak = m.unmount();
    }
    if (k == Kind::squashfuse) squash = f.min_s();
    f.derived = {{"files/s", kMembers / f.min_s()}, {"x squashfuse's time", f.min_s() / squash}};
    if (k == Kind::ours) f.derived.push_back({"host peak MiB", peak});
    out.push_back(f);
  }
  Figure plain = bench::measure("every file of 100,000 members, tar -c, the extracted tree", 1,
                                [&] { return tar_of(t.members_tree); });
  plain.derived = {{"files/s", kMembers / plain.min_s()}};
  out.push_back(plain);
}

// arcvol's heap after every file of the 100,000 was read once, twice and three times through
// the mount's own handles (HostFiles), on the native machine in this process.
void heap_row(std::vector<Figure>& out, const Trees& t) {
  sim::TarTree tree = sim::read_tar_tree(t.members);
  sim::Machine m(bench::options_for(sim::Cpu::native, {.instruction_budget = 100'000'000'000ull}));
  sim::BootOptions boot;
  boot.disks = {t.members};
  boot.arcvol = sysroot_path("bin/arcvol");
  sim::System sys(m, boot);
  if (sys.mount("arcvol", "/dev/disk0", "/mnt") != 0) throw std::runtime_error("arcvol did not mount");
  const sim::Process& arcvol = *sys.arcvol;
  sim::HostFiles files(arcvol.pid(), [&](int pid, const std::string& name, const sim::Bytes& request) {
    return sim::Reply::of(m.rpc_from_host(pid, name, request));
  });
  auto heap = [&] { return double(arcvol.read32(arcvol.symbol("l_inuse"))); };
  Figure f{"arcvol's heap, every file of 100,000 read 1, 2, 3 times"};
  std::vector<double> heaps;
  std::vector<char> buf(4096);
  for (int pass = 0; pass < 3; ++pass) {
    auto t0 = bench::Clock::now();
    for (const std::string& path : tree.files)
      if (files.read(*tree.find(path), buf.data(), buf.size(), 0) < 0) throw std::runtime_error("read of " + path);
    f.seconds.push_back(bench::seconds_since(t0));
    heaps.push_back(heap());
  }
  f.derived = {{"heap B after 1", heaps[0]}, {"after 2", heaps[1]}, {"after 3", heaps[2]}, {"s first", f.seconds[0]}};
  out.push_back(f);
}

// One reader of a 128 MiB member, and eight of eight members at once, each on a fresh mount.
void reader_rows(std::vector<Figure>& out, const Trees& t) {
  std::string dir = work_dir() + "/mnt";
  for (Kind k : {Kind::squashfuse, Kind::bindfs, Kind::ours}) {
    std::string from = source(k, t.big, t.big_image, t.big_tree);
    Figure one{"one reader of 128 MiB, " + label(k)}, eight{"8 readers of 8 x 128 MiB at once, " + label(k)};
    for (int i = 0; i < 3; ++i) {
      {
        Mount m(k, from, dir);
        one.seconds.push_back(read_at_once({dir + "/r0"}, kReaderBytes));
      }
      Mount m(k, from, dir);
      std::vector<std::string> paths;
      for (int r = 0; r < kReaders; ++r) paths.push_back(dir + "/r" + std::to_string(r));
      eight.seconds.push_back(read_at_once(paths, kReaderBytes));
    }
    one.derived = {{"MB/s", kReaderBytes / one.min_s() / 1e6}};
    eight.derived = {{"MB/s", kReaders * kReaderBytes / eight.min_s() / 1e6},
                     {"x one reader", kReaders * one.min_s() / eight.min_s()}};
    out.push_back(one);
    out.push_back(eight);
  }
}

// The first sequential read of the 1 GiB member through a fresh mount; for ours, the peak of
// the mount's memory while it streams, sampled every 20 ms.
void gib_rows(std::vector<Figure>& out, const Trees& t) {
  std::string dir = work_dir() + "/mnt";
  for (Kind k : {Kind::squashfuse, Kind::bindfs, Kind::ours}) {
    Figure f{"first read of a 1 GiB member, " + label(k)};
    double pss = 0;
    for (int i = 0; i < 3; ++i) {
      Mount m(k, source(k, t.big, t.big_image, t.big_tree), dir);
      std::atomic<bool> reading{true};
      std::thread sampler([&] {
        while (k == Kind::ours && reading) {
          pss = std::max(pss, bench::tree_pss_mib(m.pid()));
          usleep(20'000);
        }
      });
      f.seconds.push_back(read_at_once({dir + "/g"}, kGiB));
      reading = false;
      sampler.join();
    }
    f.derived = {{"MB/s", kGiB / f.min_s() / 1e6}};
    if (k == Kind::ours) f.derived.push_back({"mount PSS peak MiB", pss});
    out.push_back(f);
  }
  Figure plain = bench::measure("read of the 1 GiB file, the extracted tree", 3, [&] {
    read_at_once({t.big_tree + "/g"}, kGiB);
    return uint64_t(0);
  });
  plain.derived = {{"MB/s", kGiB / plain.min_s() / 1e6}};
  out.push_back(plain);
  Figure cat = bench::measure("machine cat of a 1 GiB member (native)", 3, [&] {
    run(std::string(MACHINE_PATH) + " cat --machine native " + t.big + " ./g >/dev/null");
    return uint64_t(0);
  });
  cat.derived = {{"MB/s", kGiB / cat.min_s() / 1e6}};
  out.push_back(cat);
  Figure tar = bench::measure("tar -xOf of a 1 GiB member", 3, [&] {
    run("tar -xOf " + t.big + " ./g >/dev/null");
    return uint64_t(0);
  });
  tar.derived = {{"MB/s", kGiB / tar.min_s() / 1e6}};
  out.push_back(tar);
}

}  // namespace

std::vector<Figure> bench::mount_figures() {
  std::vector<Figure> out;
  std::string why;
  if (!sim::cpu_available(sim::Cpu::native, &why)) {
    printf("mount rows skipped: no native machine here (%s)\n", why.c_str());
    return out;
  }
  bool tools = true;
  for (const char* tool : {"fusermount3", "squashfuse", "bindfs", "mksquashfs"})
    tools = tools && ran(std::string("command -v ") + tool + " >/dev/null");
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !tools) {
    printf(
        "mount rows skipped: no /dev/fuse, or no squashfuse, bindfs or mksquashfs (./arcvol.sh bench as root "
        "installs them)\n");
    return out;
  }
  Trees t = make_trees();
  reader_rows(out, t);
  gib_rows(out, t);
  tree_rows(out, t);
  heap_row(out, t);
  std::filesystem::remove_all(work_dir());
  return out;
}
