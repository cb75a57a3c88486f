// Archives past the 2 GiB that one disk of the system can name: the front door serves them as
// windows of at most 2 GiB, each a disk mounted through arcvol. A 6 GiB archive of 65,536
// members of 64 KiB (4 GiB) and one of 1.9 GiB, and a 1.9 GiB archive of that one member alone,
// each read whole by `cat` and through the mount (every file, in 1 MiB reads), beside tar -xOf.
// The archives are sparse files (headers and a few marks of each member written, the rest
// holes), so the bench makes them in a moment and the host's reads of them cost no disk; the
// rows run on the native machine where the host has one, else on the emulated one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"

namespace {

using bench::Figure;

constexpr uint64_t kSmall = 64 << 10, kSmallCount = 65536, kOne = uint64_t(1.9 * (1u << 30));

std::string work_dir() {
  static const std::string dir = bench::scratch_dir("windows");
  return dir;
}

using bench::run;

// A sparse archive written by Python's tarfile headers: `small` members s/NNNNN of 64 KiB, then
// "one" of 1.9 GiB, each with a mark at its start and end.
std::string sparse_archive(const std::string& name, uint64_t small) {
  std::string path = work_dir() + "/" + name;
  run("python3 -c 'import sys, tarfile\n"
      "members = [(\"s/%05d\" % k, " +
      std::to_string(kSmall) + ") for k in range(int(sys.argv[2]))] + [(\"one\", " + std::to_string(kOne) +
      ")]\n"
      "with open(sys.argv[1], \"wb\") as f:\n"
      "  at = 0\n"
      "  for name, size in members:\n"
      "    i = tarfile.TarInfo(name)\n"
      "    i.size = size\n"
      "    f.seek(at)\n"
      "    f.write(i.tobuf(tarfile.GNU_FORMAT) + name.encode())\n"
      "    f.seek(at + 512 + size - len(name))\n"
      "    f.write(name.encode())\n"
      "    at += 512 + (size + 511) // 512 * 512\n"
      "  f.truncate(at + 10240)' " +
      path + " " + std::to_string(small));
  return path;
}

// The bytes a command writes to its standard output, read here in 1 MiB reads.
uint64_t output_bytes(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  static std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) total += n;
  if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd);
  return total;
}

// Every file under dir read whole in 1 MiB reads; the bytes read.
uint64_t read_tree(const std::string& dir) {
  static std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + e.path().string());
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += uint64_t(n);
    ::close(fd);
  }
  return total;
}

Figure rate(const std::string& name, double seconds, uint64_t bytes, uint64_t want) {
  if (bytes != want)
    throw std::runtime_error(name + ": " + std::to_string(bytes) + " bytes, not " + std::to_string(want));
  Figure f{name};
  f.seconds = {seconds};
  f.derived = {{"MB/s", bytes / seconds / 1e6}};
  return f;
}

// The archive at a fresh mount point: the time until it is up, then every file read.
void mount_rows(std::vector<Figure>& out, const std::string& what, const std::string& on, const std::string& archive,
                const std::string& machine, uint64_t bytes) {
  std::string dir = work_dir() + "/mnt";
  std::filesystem::create_directories(dir);
  auto t0 = bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);  // the lines that say which windows serve what
    execl(MACHINE_PATH, "machine", "mount", "--machine", machine.c_str(), archive.c_str(), dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (std::system(("mountpoint -q " + dir).c_str()) != 0) {
    if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("the mount of " + archive + " ended first");
    usleep(20'000);
  }
  Figure up{what + ": arcvol.sh mount, until mounted" + on};
  up.seconds = {bench::seconds_since(t0)};
  out.push_back(up);
  auto t1 = bench::Clock::now();
  uint64_t read = read_tree(dir);
  out.push_back(rate(what + ": every file read through the mount" + on, bench::seconds_since(t1), read, bytes));
  run("fusermount3 -u " + dir);
  if (waitpid(pid, &status, 0) != pid || status != 0) throw std::runtime_error("the mount of " + archive + " failed");
}

void archive_rows(std::vector<Figure>& out, const std::string& what, const std::string& on, const std::string& archive,
                  const std::string& machine, uint64_t bytes) {
  auto t0 = bench::Clock::now();
  uint64_t printed = output_bytes(std::string(MACHINE_PATH) + " cat --machine " + machine + " " + archive);
  out.push_back(rate(what + ": arcvol.sh cat" + on, bench::seconds_since(t0), printed, bytes));
  t0 = bench::Clock::now();
  uint64_t by_tar = output_bytes("tar -xOf " + archive);
  out.push_back(rate(what + ": tar -xOf", bench::seconds_since(t0), by_tar, bytes));
  if (access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v fusermount3 >/dev/null") == 0)
    mount_rows(out, what, on, archive, machine, bytes);
  else fprintf(stderr, "bench: the mount rows of the %s are left out: no FUSE here\n", what.c_str());
}

}  // namespace

std::vector<bench::Figure> bench::window_figures() {
  std::vector<Figure> out;
  sim::Cpu cpu = machines().back();
  std::string machine = cpu == sim::Cpu::native ? "native" : "emulated";
  // The 6 GiB: 65,536 members of 64 KiB, then one of 1.9 GiB; the 1.9 GiB: that one alone.
  archive_rows(out, "6 GiB archive", on(cpu), sparse_archive("six.tar", kSmallCount), machine,
               kSmallCount * kSmall + kOne);
  archive_rows(out, "1.9 GiB archive", on(cpu), sparse_archive("one.tar", 0), machine, kOne);
  std::filesystem::remove_all(work_dir());
  return out;
}
