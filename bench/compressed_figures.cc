// Compressed archives through the mount, beside archivemount on the same files: a 1 GiB tar of
// 10,000 members of mixed sizes (text and random bytes), as .tar.gz (pigz) and .tar.zst, each
// mounted with no seek points kept, again with the points and the headers the first mount saved
// (and once more with the points alone, the headers taken out of the cache's file), read whole
// in archive order, and read at 1,000 random 4 KiB places; and the file decoded by gzip -dc
// (zstd -dc) to /dev/null, the floor of a first pass. archivemount decodes from the start at a
// seek backwards (and at each file it opens), so its whole read and its random reads stop after
// a minute each, their rates taken over what they read by then. Every byte read is checked
// against the member.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "services/archive_bytes.h"
#include "services/seek_points.h"

namespace {

using bench::Figure;
namespace fs = std::filesystem;

constexpr int kMembers = 10000;
constexpr int kRandomReads = 1000;
constexpr double kTheirLongest = 60;  // seconds that archivemount's whole read and random reads may take each

bool ran(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The archive's members, their sizes adding up to about 1 GiB: most of a few KiB, some of a MiB
// and more, each half text and half random bytes.
std::string make_archive(const std::string& dir) {
  std::string tar = dir + "/compressed-1g.tar";
  std::string script = R"(
import random, sys, tarfile
rng = random.Random(37)
sizes = [rng.choice([rng.randrange(1, 16 << 10)] * 6 + [rng.randrange(64 << 10, 512 << 10)] * 3 + [rng.randrange(1 << 20, 1 << 30 >> 6)]) for _ in range(10000)]
scale = (1 << 30) / sum(sizes)
text = b"".join(b"%d the quick brown fox %d jumps over %x\n" % (i, i * 7, i * 13) for i in range(300000))
with tarfile.open(sys.argv[1] + ".part", "w", format=tarfile.GNU_FORMAT) as t:
    for n, size in enumerate(sizes):
        size = max(1, int(size * scale))
        half = size // 2
        at = rng.randrange(len(text) - half)
        body = text[at:at + half] + rng.randbytes(size - half)
        info = tarfile.TarInfo("d%02d/m%05d" % (n % 50, n))
        info.size, info.mtime = size, 1700000000
        import io
        t.addfile(info, io.BytesIO(body))
)";
  std::string py = dir + "/make_compressed.py";
  FILE* f = fopen(py.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  if (!ran("python3 " + py + " " + tar) || !ran("mv " + tar + ".part " + tar))
    throw std::runtime_error("cannot write " + tar);
  return tar;
}

struct Member {
  std::string name;
  int64_t at, size;  // its bytes in the plain archive
};

std::vector<Member> members_of(const std::string& tar) {
  std::vector<Member> out;
  std::string list = tar + ".members";
  if (!ran("python3 -c 'import sys, tarfile\nfor m in tarfile.open(sys.argv[1]):\n  print(m.offset_data, m.size, "
           "m.name)' " +
           tar + " > " + list))
    throw std::runtime_error("cannot list " + tar);
  FILE* f = fopen(list.c_str(), "r");
  long long at, size;
  char name[256];
  while (fscanf(f, "%lld %lld %255s", &at, &size, name) == 3) out.push_back({name, at, size});
  fclose(f);
  return out;
}

bool appears(const std::string& path, pid_t server) {
  for (int i = 0; i < 6000; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    if (server > 0 && waitpid(server, nullptr, WNOHANG) == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void unmount(const std::string& dir) {
  ran("fusermount3 -u " + dir + " 2>/dev/null || umount " + dir + " 2>/dev/null");
}

// The bytes [at, at + size) of the plain archive, read there to check a read against.
std::string plain_bytes(int fd, int64_t at, int64_t size) {
  std::string s(size_t(size), '\0');
  if (pread(fd, s.data(), s.size(), at) != ssize_t(size)) throw std::runtime_error("cannot read the plain archive");
  return s;
}

// Every member read whole in archive order, 1 MiB at a time, until longest seconds have passed:
// the bytes read.
int64_t read_whole(const std::string& dir, const std::vector<Member>& members, int plain, double longest) {
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  auto t0 = bench::Clock::now();
  for (const Member& m : members) {
    if (bench::seconds_since(t0) > longest) break;
    int fd = open((dir + "/" + m.name).c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + m.name + " through the mount");
    for (int64_t done = 0; done < m.size;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0 || buf.compare(0, size_t(n), plain_bytes(plain, m.at + done, n)) != 0)
        throw std::runtime_error(m.name + " did not read back as the member");
      done += n;
    }
    close(fd);
    total += m.size;
  }
  return total;
}

// count reads of 4 KiB at random places of random members, until longest seconds have passed:
// how many were made.
int read_random(const std::string& dir, const std::vector<Member>& members, int plain, int count, double longest) {
  std::mt19937_64 rng(37);
  std::string buf(4096, '\0');
  auto t0 = bench::Clock::now();
  int i = 0;
  for (; i < count && bench::seconds_since(t0) <= longest; ++i) {
    const Member& m = members[rng() % members.size()];
    int64_t at = int64_t(rng() % uint64_t(m.size));
    int64_t n = std::min<int64_t>(4096, m.size - at);
    int fd = open((dir + "/" + m.name).c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, buf.data(), size_t(n), at) != ssize_t(n) ||
        buf.compare(0, size_t(n), plain_bytes(plain, m.at + at, n)) != 0)
      throw std::runtime_error(m.name + " did not read back at " + std::to_string(at));
    close(fd);
  }
  return i;
}

struct Mounted {
  double mount_s = 0, whole_s = 0, random_s = 0;
  int64_t whole_bytes = 0;
  int random_reads = 0;
};

// One mount (ours through the machine, or archivemount), timed until a member is there; then
// the reads asked for, the random ones first (no page cache of the whole read serves them), and
// the unmount.
bool mount_and_read(bool ours, const std::string& archive, const std::string& dir, const std::vector<Member>& members,
                    int plain, bool random, bool whole, double longest, Mounted& out) {
  fs::create_directories(dir);
  auto t0 = bench::Clock::now();
  pid_t server = 0;
  if (ours) {
    server = fork();
    if (server == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      const char* machine = bench::machines().back() == sim::Cpu::native ? "native" : "emulated";
      execl(MACHINE_PATH, MACHINE_PATH, "mount", "--machine", machine, archive.c_str(), dir.c_str(), nullptr);
      _exit(127);
    }
  } else if (!ran("archivemount -o ro,readonly " + archive + " " + dir + " >/dev/null 2>&1")) return false;
  bool up = appears(dir + "/" + members.front().name, server);
  out.mount_s = bench::seconds_since(t0);
  if (up && random) {
    auto t1 = bench::Clock::now();
    out.random_reads = read_random(dir, members, plain, kRandomReads, longest);
    out.random_s = bench::seconds_since(t1);
  }
  if (up && whole) {
    auto t1 = bench::Clock::now();
    out.whole_bytes = read_whole(dir, members, plain, longest);
    out.whole_s = bench::seconds_since(t1);
  }
  unmount(dir);
  if (server > 0) {
    if (!up) kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  return up;
}

// What the bytes a mount's walks read take in the cache's file of the archive's index: the file
// less the same index without them. With strip, the file is written again without them.
int64_t kept_in_cache(const std::string& archive, bool strip) {
  std::string file = sim::seek_index_file(sim::seek_point_cache_dir(), fs::canonical(archive).string());
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error("no seek points kept of " + archive);
  std::string bytes(fs::file_size(file), '\0');
  size_t got = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  int fd = open(archive.c_str(), O_RDONLY);
  sim::ArchiveKey key;
  sim::SeekIndex index;
  bool read = got == bytes.size() && sim::archive_key(fd, key) && sim::decode_seek_index(bytes, key, index);
  close(fd);
  if (!read) throw std::runtime_error("the seek points of " + archive + " cannot be read");
  index.kept.clear();
  std::string stripped = sim::encode_seek_index(key, index);
  if (strip && (!(f = fopen(file.c_str(), "wb")) || fwrite(stripped.data(), 1, stripped.size(), f) != stripped.size() ||
                fclose(f) != 0))
    throw std::runtime_error("cannot write " + file);
  return int64_t(bytes.size() - stripped.size());
}

Figure row(const std::string& name, double s, std::vector<std::pair<std::string, double>> derived = {}) {
  Figure f{name};
  f.seconds = {s};
  f.derived = std::move(derived);
  return f;
}

void compressed_rows(std::vector<Figure>& out, const std::string& dir, const std::string& tar,
                     const std::vector<Member>& members, const std::string& kind) {
  bool gz = kind == "gz";
  std::string archive = tar + "." + kind;
  if (!ran((gz ? "pigz -p 8 -c " : "zstd -q -T8 -c ") + tar + " > " + archive))
    throw std::runtime_error("cannot write " + archive);
  double mb = double(fs::file_size(tar)) / 1e6;
  std::string tool = gz ? "gzip -dc " : "zstd -dc ";
  auto t0 = bench::Clock::now();
  if (!ran(tool + archive + " > /dev/null")) throw std::runtime_error(tool + "failed");
  double floor_s = bench::seconds_since(t0);
  out.push_back(row(".tar." + kind + ": " + tool + "> /dev/null", floor_s, {{"MB/s", mb / floor_s}}));
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    printf("compressed mount rows skipped: no /dev/fuse to use here\n");
    return;
  }
  int plain = open(tar.c_str(), O_RDONLY);
  std::string cache = dir + "/cache";
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  fs::remove_all(cache);
  Mounted first, second, points_alone, theirs;
  constexpr double kNoEnd = 1e9;
  std::string cache_file = sim::seek_index_file(sim::seek_point_cache_dir(), fs::canonical(archive).string());
  int64_t kept = 0, cache_size = 0;
  if (!mount_and_read(true, archive, dir + "/mnt-ours", members, plain, true, false, kNoEnd, first) ||
      !mount_and_read(true, archive, dir + "/mnt-ours", members, plain, false, true, kNoEnd, second) ||
      (kept = kept_in_cache(archive, true), cache_size = int64_t(fs::file_size(cache_file)) + kept,
       !mount_and_read(true, archive, dir + "/mnt-ours", members, plain, false, false, kNoEnd, points_alone))) {
    printf("our .tar.%s mount did not come up\n", kind.c_str());
    close(plain);
    return;
  }
  std::string ours = ".tar." + kind + " ours: ";
  out.push_back(row(ours + "mount, first (points taken)", first.mount_s,
                    {{"x " + tool.substr(0, tool.size() - 1), first.mount_s / floor_s}}));
  out.push_back(row(ours + "mount, second (points, headers kept)", second.mount_s,
                    {{"cache MB", double(cache_size) / 1e6}, {"headers B/member", double(kept) / kMembers}}));
  out.push_back(row(ours + "mount, second (points alone)", points_alone.mount_s,
                    {{"x with headers", points_alone.mount_s / second.mount_s}}));
  out.push_back(
      row(ours + "read whole", second.whole_s, {{"MB/s", double(second.whole_bytes) / 1e6 / second.whole_s}}));
  double our_rate = first.random_reads / first.random_s;
  out.push_back(row(ours + "1,000 random 4 KiB reads", first.random_s, {{"reads/s", our_rate}}));
  if (!ran("command -v archivemount >/dev/null") ||
      !mount_and_read(false, archive, dir + "/mnt-theirs", members, plain, true, true, kTheirLongest, theirs)) {
    printf("archivemount rows skipped: not installed, or its mount did not come up\n");
    close(plain);
    return;
  }
  std::string am = ".tar." + kind + " archivemount: ";
  out.push_back(row(am + "mount", theirs.mount_s, {{"our second x it", theirs.mount_s / second.mount_s}}));
  double their_mbs = double(theirs.whole_bytes) / 1e6 / theirs.whole_s;
  out.push_back(
      row(am + "read whole (a minute of it)", theirs.whole_s,
          {{"MB/s", their_mbs}, {"ours x it", double(second.whole_bytes) / 1e6 / second.whole_s / their_mbs}}));
  double their_rate = theirs.random_reads / theirs.random_s;
  out.push_back(
      row(am + "random 4 KiB reads (a minute of them)", theirs.random_s,
          {{"reads/s", their_rate}, {"reads", double(theirs.random_reads)}, {"ours x it", our_rate / their_rate}}));
  close(plain);
}

}  // namespace

std::vector<Figure> bench::compressed_figures() {
  std::vector<Figure> out;
  std::string dir = fs::temp_directory_path() / ("arcvol-bench-compressed-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string tar = make_archive(dir);
  std::vector<Member> members = members_of(tar);
  if (members.size() != size_t(kMembers)) throw std::runtime_error("the archive has not 10,000 members");
  compressed_rows(out, dir, tar, members, "gz");
  compressed_rows(out, dir, tar, members, "zst");
  fs::remove_all(dir);
  return out;
}
