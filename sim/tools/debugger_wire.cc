/*
 * Carries length-prefixed messages between processes over file descriptors and clears up the
 * directory they meet in. send_message and receive_message rest on write_all and read_all, which
 * carry on after short transfers. Replies makes its FIFOs on demand, under names that hold this
 * process's pid, and await polls one before reading a message from it. mark_live leaves an empty
 * file whose name end_session later turns back into a pid to kill.
 */
#include "debugger_wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

namespace sim::debug_wire {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

Replies::Replies(const std::string& dir) : prefix_(dir + "/reply" + std::to_string(getpid()) + ".") {
  std::fill(std::begin(fds_), std::end(fds_), -1);
}

Replies::~Replies() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

int Replies::fd(size_t slot) {
  if (fds_[slot] < 0) {
    mkfifo(path(slot).c_str(), 0600);
    // Opening a FIFO for both reading and writing does not wait for a peer on Linux. If the open
    // fails the slot stays -1, so the next call tries again.
    fds_[slot] = open(path(slot).c_str(), O_RDWR | O_CLOEXEC);  // never at its end while open
  }
  return fds_[slot];
}

std::optional<Bytes> Replies::await(size_t slot) {
  pollfd p{fd(slot), POLLIN, 0};
  // kReplyTimeoutMs bounds the wait for the first byte; a poll that times out or fails gives
  // nullopt.
  if (p.fd < 0 || poll(&p, 1, kReplyTimeoutMs) != 1) return std::nullopt;
  return receive_message(p.fd);
}

bool send_message(int fd, const Bytes& b) {
  uint32_t n = uint32_t(b.size());
  return write_all(fd, &n, 4) && write_all(fd, b.data(), b.size());
}

std::optional<Bytes> receive_message(int fd) {
  uint32_t n = 0;
  if (!read_all(fd, &n, 4)) return std::nullopt;
  Bytes b(n);
  if (!read_all(fd, b.data(), n)) return std::nullopt;
  return b;
}

std::string image_name(const Process& p) {
  std::string name = p.image().path();
  // Without a '/' find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  name = name.substr(name.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".elf") == 0) name.resize(name.size() - 4);
  return name;
}

// The session's directory names the pids of its checkpoints (their FIFOs, "ck<pid>") and of
// the live machine ("live<pid>"): those end with it.
void end_session(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      for (const char* kind : {"ck", "live"})
        if (name.rfind(kind, 0) == 0) kill(pid_t(std::atoi(name.c_str() + strlen(kind))), SIGKILL);
      // rmdir below succeeds only on an empty directory.
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

std::string live_mark(const std::string& dir) { return dir + "/live" + std::to_string(getpid()); }

void mark_live(const std::string& dir) { close(open(live_mark(dir).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

}  // namespace sim::debug_wire
