#include "front_door.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "services/archive_bytes.h"

#include "tar_tree.h"

namespace sim {

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 512;
// arcvol's "mount" error word for a heap that cannot hold the whole index.
constexpr int32_t kArcvolNoMemory = 3;
// The pages the driver's heap asks the kernel for at least, at a time: a budget with fewer left
// is spent as far as an index goes.
constexpr uint32_t kSmallestRun = 16;

// Whole KiB below a MiB, whole MiB above, rounded up: "256K", "12M", as --memory takes them.
std::string size_text(uint64_t bytes) {
  if (bytes < kMiB) return std::to_string((bytes + 1023) / 1024) + "K";
  return std::to_string((bytes + kMiB - 1) / kMiB) + "M";
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The bytes of the archive as the driver reads them: of a compressed one, its decoded stream.
int64_t file_size(const std::string& path) {
  try {
    return open_archive(path)->size();
  } catch (const std::runtime_error&) {
    return 0;
  }
}

// What a person does about an archive that cannot be opened.
std::string way_out_of(int error) {
  if (error == ENOENT || error == ENOTDIR) return "; check the path";
  if (error == EACCES || error == EPERM) return "; it must be readable by you (chmod +r, or run as its owner)";
  return "";
}

// The bytes of a header the driver reads: an archive cut shorter holds no member it can index.
constexpr size_t kHeaderRead = 157;

// An archive cut inside its first header has no checksum to hold; its numeric fields (mode to
// checksum) must still be octal digits, spaces or NULs.
bool numeric_fields_plausible(const uint8_t* block) {
  return std::all_of(block + 100, block + 156, [](uint8_t b) { return (b >= '0' && b <= '7') || b == ' ' || b == 0; });
}

std::string first_block_problem(const FrontDoor& f, const uint8_t* block, size_t got, const std::string& compression) {
  std::string who = f.command + ": " + f.archive;
  if (!compression.empty()) who += " (" + compression + ")";
  if (got < kHeaderRead)
    return who + " is not a tar archive: its " + std::to_string(got) + " bytes hold no tar header whole";
  if (got == size_t(kBlock) && std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; })) return "";
  if (got == size_t(kBlock) ? checksum_holds(block) : numeric_fields_plausible(block)) return "";
  return who + " is not a tar archive: its first " + (got < size_t(kBlock) ? "bytes are" : "512 bytes are") +
         " no tar header; give " +
         (compression.empty() ? "an uncompressed tar archive" : "a tar archive, plain or compressed");
}

// A progress line on stderr while a compressed archive is decoded in its first pass, where
// stderr is a terminal and nothing traces; a pass done within a quarter second shows nothing.
class DecodingProgress {
 public:
  explicit DecodingProgress(const FrontDoor& f) : f_(f), on_(isatty(STDERR_FILENO) && !f.trace) {}
  ~DecodingProgress() {
    if (!drawn_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }
  DecodingProgress(const DecodingProgress&) = delete;
  DecodingProgress& operator=(const DecodingProgress&) = delete;

  std::function<void(int64_t, int64_t)> shown() {
    if (!on_) return {};
    return [this](int64_t done, int64_t total) { draw(done, total); };
  }

 private:
  void draw(int64_t done, int64_t total) {
    double now = now_s();
    if (now < next_) return;
    next_ = now + 0.2;
    double rate = double(done) / std::max(now - started_, 1e-3);
    int64_t left = rate > 0 ? int64_t(double(total - done) / rate) : 0;
    char line[256];
    snprintf(line, sizeof line, "%s: decoding %s %lld/%lld MiB %d%%, %lld:%02lld left", f_.command.c_str(),
             f_.archive.c_str(), (long long)(done >> 20), (long long)(total >> 20),
             total > 0 ? int(100 * done / total) : 100, (long long)(left / 60), (long long)(left % 60));
    winsize ws{};
    size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    fprintf(stderr, "\r%.*s\033[K", int(std::min(width, strlen(line))), line);
    fflush(stderr);
    drawn_ = true;
  }

  const FrontDoor& f_;
  bool on_, drawn_ = false;
  double started_ = now_s(), next_ = started_ + 0.25;
};

// What is mounted at the absolute path `at` (its source, as the mount table names it, e.g.
// "arcvol:/home/me/a.tar"), or "" when nothing is.
std::string mounted_at(const std::string& at) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, rest;
    fields >> id >> parent >> device >> root >> point;
    if (mountinfo_unescaped(point) != at) continue;
    size_t dash = line.find(" - ");
    std::istringstream tail(dash == std::string::npos ? "" : line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    found = mountinfo_unescaped(source.empty() ? type : source);  // the last one is on top
  }
  return found;
}

}  // namespace

// A path as /proc/self/mountinfo writes it: space, tab, newline and backslash as \ooo.
std::string mountinfo_unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += char(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else out += field[i];
  }
  return out;
}

std::string mount_point_problem(const FrontDoor& f, const std::string& dir) {
  struct stat st {};
  std::string who = f.command + ": " + dir;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return who + " is not a directory; make one to mount at (mkdir -p " + dir + ")";
    return f.command + ": cannot reach " + dir + ": " + std::strerror(errno) + way_out_of(errno);
  }
  if (!S_ISDIR(st.st_mode))
    return who + " is " + (S_ISREG(st.st_mode) ? "a file" : "no directory") +
           ", not a directory; give an empty directory to mount at";
  if (f.nonempty) return "";
  char* real = ::realpath(dir.c_str(), nullptr);
  std::string absolute = real ? real : dir;
  free(real);
  if (std::string source = mounted_at(absolute); !source.empty())
    return who + " is a mount point already (of " + source + "); unmount that first (fusermount3 -u " + dir +
           "), or mount over it with --nonempty";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return f.command + ": cannot read " + dir + ": " + std::strerror(errno) + way_out_of(errno);
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  ::closedir(d);
  if (!empty) return who + " is not empty; give an empty directory, or mount over what it holds with --nonempty";
  return "";
}

std::string mounted_line(const FrontDoor& f, const std::string& dir) {
  return f.command + ": mounted " + f.archive + " at " + dir + "; Ctrl-C or `fusermount3 -u " + dir + "` to stop";
}

BootOptions FrontDoor::boot(BootOptions base, const std::vector<Window>& windows) const {
  base.disks = {archive};
  for (size_t k = 1; k < windows.size(); ++k)
    base.disks.emplace_back(archive, windows[k].start, windows[k].end - windows[k].start);
  uint64_t bytes = memory;
  if (!bytes) {
    // Room for an entry at every block the walk can reach (an empty member's header takes one),
    // at 256 bytes an entry (one takes 144 today: its 112 bytes and the heap's tag and
    // alignment), and the 64 MiB a driver has anyway for its streams and the bytes of its reads;
    // and for the entries the host's walk of each further window found.
    int64_t reach = std::min<int64_t>(file_size(archive), INT32_MAX);
    bytes = 64 * kMiB + uint64_t(reach / kBlock) * 256;
    for (size_t k = 1; k < windows.size(); ++k) bytes += windows[k].entries * 256;
  }
  base.arcvol_pages = uint32_t((std::min(bytes, kHeapWindowBytes) + kPage - 1) / kPage);
  return base;
}

bool parse_memory(const std::string& text, uint64_t& bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return false;
  std::string unit = text.substr(digits);
  uint64_t scale = unit.empty()                 ? 1
                   : unit == "K" || unit == "k" ? 1 << 10
                   : unit == "M" || unit == "m" ? kMiB
                   : unit == "G" || unit == "g" ? kMiB << 10
                                                : 0;
  bytes = std::stoull(text.substr(0, digits)) * scale;
  return bytes != 0;
}

std::string archive_problem(const FrontDoor& f) {
  struct stat st {};
  if (::stat(f.archive.c_str(), &st) != 0)
    return f.command + ": cannot open " + f.archive + ": " + std::strerror(errno) + way_out_of(errno);
  if (S_ISDIR(st.st_mode))
    return f.command + ": " + f.archive + " is a directory, not a tar archive; make one of it with tar -cf " +
           f.archive + ".tar -C " + f.archive + " .";
  // arcvol reads members where they lie, so the archive must be a file it can read at any
  // offset; a pipe would also keep open() waiting for a writer.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                                              : "no regular file";
    return f.command + ": " + f.archive + " is " + kind +
           ", not a file that arcvol can read at any offset; save what it gives in a file first (e.g. cat " +
           f.archive + " > archive.tar, or zcat archive.tar.gz > archive.tar) and give that";
  }
  if (::access(f.archive.c_str(), R_OK) != 0)
    return f.command + ": cannot open " + f.archive + ": " + std::strerror(errno) + way_out_of(errno);
  std::shared_ptr<ArchiveBytes> bytes;
  try {
    DecodingProgress progress(f);
    bytes = open_archive(f.archive, ArchiveOptions{f.cache, progress.shown()});
  } catch (const std::runtime_error& e) {
    return f.command + ": " + e.what();
  }
  uint8_t block[kBlock];
  int64_t got = bytes->read(block, sizeof block, 0);
  if (got < 0) return f.command + ": cannot read " + f.archive + ": " + std::strerror(errno);
  if (got == 0) return "";
  return first_block_problem(f, block, size_t(got), bytes->compression());
}

std::string damaged_stream_line(const FrontDoor& f) {
  std::shared_ptr<ArchiveBytes> bytes = open_archive(f.archive);
  if (bytes->damage().empty()) return "";
  return f.command + ": " + f.archive + ": " + bytes->damage() + "; read as a tar archive cut short at byte " +
         std::to_string(bytes->size());
}

void keep_walked_reads(Session& s, const FrontDoor& front) {
  ArchiveBytes& bytes = s.system->devices.archive(0);
  bytes.keep_reads();
  if (!front.verbose || bytes.compression().empty()) return;
  ArchiveBytes::Served r = bytes.served();
  s.terminal.line(front.command + ": " + front.archive + ": " + std::to_string(r.reads) + " reads, " +
                  std::to_string(r.from_kept) + " of them served by the bytes kept in the cache; " +
                  std::to_string(r.decoded) + " bytes decoded for the others, and " + std::to_string(r.from_copies) +
                  " of the copies in the cache");
}

IndexWatch::IndexWatch(Session& s, const FrontDoor& front)
    : s_(s), front_(front), archive_size_(file_size(front.archive)) {
  progress_ = isatty(STDERR_FILENO) && !front.trace;
  started_ = now_s();
  next_draw_ = started_ + 0.25;  // a walk done by then shows nothing
  s.system->devices.on_disk_read = [this](size_t disk, int32_t pos, const uint8_t* data, size_t size) {
    on_read(disk, pos, data, size);
  };
  s.system->vfs.on_mount_reply = [this](const VfsServer::Mount& mount, int32_t error) {
    if (mount.file != "/dev/disk0" || answered_) return;
    answered_ = true;
    error_ = error;
    clear();
  };
  s.terminal.before_output = [this] { clear(); };
}

IndexWatch::~IndexWatch() {
  clear();
  s_.system->devices.on_disk_read = nullptr;
  s_.system->vfs.on_mount_reply = nullptr;
  s_.terminal.before_output = nullptr;
}

// The walk reads each header once, where it lies, so the reads say how far it is.
void IndexWatch::on_read(size_t disk, int32_t pos, const uint8_t* data, size_t size) {
  if (disk != 0 || answered_) return;
  walked_ = std::max(walked_, int64_t(pos) + int64_t(size));
  if (size > 0 && data[0] != 0) ++headers_;
  if (!progress_) return;
  double now = now_s();
  if (now < next_draw_) return;
  next_draw_ = now + 0.2;
  draw();
}

void IndexWatch::draw() {
  double elapsed = std::max(now_s() - started_, 1e-3);
  double bytes_per_s = double(walked_) / elapsed;
  int64_t left = bytes_per_s > 0 ? int64_t(double(std::max<int64_t>(archive_size_ - walked_, 0)) / bytes_per_s) : 0;
  int percent = archive_size_ > 0 ? int(100 * walked_ / archive_size_) : 100;
  char line[256];
  snprintf(line, sizeof line, "%s: indexing %llu/%llu MiB %d%%, %llu members at %.0f/s, %lld:%02lld left",
           front_.command.c_str(), (unsigned long long)(walked_ / int64_t(kMiB)),
           (unsigned long long)(archive_size_ / int64_t(kMiB)), percent, (unsigned long long)headers_,
           double(headers_) / elapsed, (long long)(left / 60), (long long)(left % 60));
  // A line longer than the terminal would wrap, and \r would then not take it back.
  winsize ws{};
  size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
  fprintf(stderr, "\r%.*s\033[K", int(std::min(width, strlen(line))), line);
  fflush(stderr);
  shown_ = true;
}

void IndexWatch::clear() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}

std::string IndexWatch::failure() const {
  const Machine& m = *s_.machine;
  const std::string& who = front_.command;
  if (!answered_ && m.instructions() >= m.options().instruction_budget)
    return who + ": instruction budget of " + std::to_string(m.options().instruction_budget) +
           " spent while arcvol indexed " + front_.archive + " (" + std::to_string(headers_) +
           " members so far); give a larger --budget, or leave it out for none";
  if (!answered_ || error_ == 0) return "";
  if (error_ != kArcvolNoMemory)
    return who + ": arcvol could not mount " + front_.archive + " (error " + std::to_string(error_) + ")";
  const Process& arcvol = *s_.system->arcvol;
  std::string ran_out = who + ": arcvol ran out of memory after indexing " +
                        std::to_string(headers_ > 0 ? headers_ - 1 : 0) + " members of " + front_.archive;
  uint64_t heap = uint64_t(arcvol.pages_allocated()) * kPage;
  if (arcvol.page_budget >= kSmallestRun)
    return ran_out + ": its heap of " + size_text(heap) + " filled the guest's heap window";
  // The heap so far for the part of the archive walked, as much again for the rest, a quarter more.
  double whole = double(heap) * double(archive_size_) / double(std::max<int64_t>(walked_, 1)) * 1.25;
  uint64_t enough = std::min<uint64_t>(uint64_t(std::ceil(whole)), kHeapWindowBytes);
  return ran_out + ": its heap of " + size_text(heap) + " is full; give it more with --memory, e.g. --memory " +
         size_text(enough);
}

bool mount_archive(Session& s, const FrontDoor& front, const std::vector<Window>& windows) {
  std::string why;
  {
    IndexWatch watch(s, front);
    int32_t error = 0;
    try {
      error = s.system->mount("arcvol", "/dev/disk0", "/mnt");
    } catch (const GuestError& e) {
      why = watch.failure();
      if (why.empty()) why = front.command + ": " + e.what();
    }
    if (why.empty() && error != 0) why = watch.failure();
    if (why.empty() && error != 0)
      why = front.command + ": " + front.archive + " cannot be mounted (error " + std::to_string(error) + ")";
  }  // the progress line cleared
  if (!why.empty()) {
    s.terminal.line(why);
    return false;
  }
  return mount_windows(s, front, windows);
}

bool mount_windows(Session& s, const FrontDoor& front, const std::vector<Window>& windows) {
  for (size_t k = 1; k < windows.size(); ++k)
    if (int32_t error = s.system->mount("arcvol", "/dev/disk" + std::to_string(k), mount_point(k))) {
      s.terminal.line(front.command + ": arcvol could not mount the window of " + front.archive + " from byte " +
                      std::to_string(windows[k].start) + " (error " + std::to_string(error) + ")" +
                      (error == kArcvolNoMemory ? ": its heap is full; give it more with --memory" : ""));
      return false;
    }
  return true;
}

}  // namespace sim
