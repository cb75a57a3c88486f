// The 16 MiB member read as users read it without us, beside our own reads of it: tar -xOf, and
// Debian's archivemount through FUSE, against our host mount through FUSE (plain 64 KiB reads of
// the mounted file) and the guest client's 64 KiB-chunk read through arcvol. Each mount is made
// afresh for every run, so no run reads the page cache of the one before; every byte read is
// checked against the member. A row that cannot run here says so in one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"

namespace {

using bench::Figure;

constexpr int kRepeats = 3;
constexpr size_t kChunk = 64 << 10;

bool ran(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool appears(const std::string& path, pid_t server) {
  for (int i = 0; i < 600; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    if (server > 0 && waitpid(server, nullptr, WNOHANG) == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void unmount(const std::string& dir) {
  ran("fusermount3 -u " + dir + " 2>/dev/null || fusermount -u " + dir + " 2>/dev/null || umount " + dir +
      " 2>/dev/null");
}

// Seconds to read path with plain 64 KiB reads; throws unless the bytes are want's.
double read_through(const std::string& path, const std::vector<char>& want) {
  std::vector<char> got(want.size() + kChunk);
  auto t0 = bench::Clock::now();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  size_t at = 0;
  for (ssize_t n; (n = read(fd, got.data() + at, kChunk)) > 0;) at += size_t(n);
  close(fd);
  double s = bench::seconds_since(t0);
  if (at != want.size() || std::memcmp(got.data(), want.data(), at) != 0)
    throw std::runtime_error(path + " did not read back as the member");
  return s;
}

// Our mount: the machine's mount command in a child, until fusermount3 -u.
bool our_mount_run(Figure& f, sim::Cpu cpu, const std::string& archive, const std::string& dir,
                   const std::string& member, const std::vector<char>& want) {
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const char* machine = cpu == sim::Cpu::native ? "native" : "emulated";
    execl(MACHINE_PATH, MACHINE_PATH, "mount", "--machine", machine, archive.c_str(), dir.c_str(), nullptr);
    _exit(127);
  }
  bool up = appears(dir + "/" + member, server);
  if (up) f.seconds.push_back(read_through(dir + "/" + member, want));
  unmount(dir);
  if (!up) kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return up;
}

bool archivemount_run(Figure& f, const std::string& archive, const std::string& dir, const std::string& member,
                      const std::vector<char>& want) {
  if (!ran("archivemount -o ro " + archive + " " + dir + " >/dev/null 2>&1")) return false;
  bool up = appears(dir + "/" + member, 0);
  if (up) f.seconds.push_back(read_through(dir + "/" + member, want));
  unmount(dir);
  return up;
}

}  // namespace

void bench::side_by_side(std::vector<Figure>& out, const std::string& archive, const std::string& member,
                         const std::string& member_file, double our_read_mbs) {
  std::vector<char> want = file_bytes(member_file);
  double size = double(want.size());
  auto ratio = [&](const Figure& f) { return size / f.min_s() / 1e6 / our_read_mbs; };

  Figure tar = bench::measure("16 MiB by tar -xOf on the host", kRepeats, [&] {
    if (!ran("tar -xOf " + archive + " " + member + " > /dev/null")) throw std::runtime_error("tar -xOf failed");
    return uint64_t(0);
  });
  tar.instructions = -1;
  tar.derived = {{"MB/s", size / tar.min_s() / 1e6}, {"x our 64 KiB read", ratio(tar)}};
  out.push_back(tar);

  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    printf("host mount and archivemount rows skipped: no /dev/fuse to use here\n");
    return;
  }
  std::string dir = std::filesystem::path(archive).parent_path() / "mnt";
  std::filesystem::create_directories(dir);

  // The last machine's mount (the native one, where there is one) is the one set beside archivemount.
  Figure ours;
  for (sim::Cpu cpu : bench::machines()) {
    ours = Figure{"16 MiB through our host mount (FUSE), 64 KiB reads" + bench::on(cpu)};
    for (int i = 0; i < kRepeats; ++i)
      if (!our_mount_run(ours, cpu, archive, dir, member, want)) {
        printf("host mount row skipped: the mount did not come up at %s\n", dir.c_str());
        break;
      }
    if (!ours.seconds.empty()) {
      ours.derived = {{"MB/s", size / ours.min_s() / 1e6}, {"x our 64 KiB read", ratio(ours)}};
      out.push_back(ours);
    }
  }

  if (!ran("command -v archivemount >/dev/null")) {
    printf("archivemount row skipped: archivemount is not installed (./arcvol.sh bench as root installs it)\n");
    return;
  }
  Figure theirs{"16 MiB through archivemount (FUSE), 64 KiB reads"};
  for (int i = 0; i < kRepeats; ++i)
    if (!archivemount_run(theirs, archive, dir, member, want)) {
      printf("archivemount row skipped: its mount did not come up at %s\n", dir.c_str());
      break;
    }
  if (theirs.seconds.empty()) return;
  theirs.derived = {{"MB/s", size / theirs.min_s() / 1e6}, {"x our 64 KiB read", ratio(theirs)}};
  if (!ours.seconds.empty()) theirs.derived.push_back({"our mount x it", theirs.min_s() / ours.min_s()});
  out.push_back(theirs);
}
