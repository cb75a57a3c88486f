#include "devices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kernel/cpu.h"
#include "machine/protocol.h"

namespace sim {

namespace {

using protocol::Decoded;
using protocol::Value;

constexpr uint32_t kCountBytes = 4;  // a "read" reply's count, before its bytes
// Reads from this size on (the host mount's, up to 1 MiB each) go to a reader thread; a smaller
// one (a header, a program's 64 KiB fread) is read at once, quicker than the hand-over to
// another thread and back: 128 MiB by 64 KiB reads took 0.7 s handed over, 0.5 s at once.
constexpr size_t kHandedOff = 256 << 10;

// For a write only the size of data matters. For a read the count and the ary come from the same
// vector, so encode's check that they agree holds.
Bytes count_reply(const std::string& name, const Bytes& data) {
  if (name == "write")
    return protocol::encode("write", protocol::Server::driver, true, {Value::num(int32_t(data.size()))});
  return protocol::encode("read", protocol::Server::driver, true, {Value::num(int32_t(data.size())), Value::ary(data)});
}

// The bytes of [at, at + count) of the disk's archive, as many as there are.
size_t read_all(ArchiveBytes& bytes, uint8_t* to, size_t count, int64_t at) {
  return size_t(std::max<int64_t>(bytes.read(to, int64_t(count), at), 0));
}

}  // namespace

class DeviceDriver::Readers {
 public:
  static constexpr int kThreads = 8;
  Readers() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Readers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

DeviceDriver::Console DeviceDriver::host_console() {
  auto to = [](FILE* f) {
    return [f](const uint8_t* bytes, size_t size) {
      // Flushed after every write, so that guest output, such as a prompt without a newline, is
      // out before the driver goes on to wait for input.
      fwrite(bytes, 1, size, f);
      fflush(f);
    };
  };
  return Console{[](uint8_t* buf, size_t max) -> size_t {
                   for (;;) {
                     ssize_t n = ::read(0, buf, max);
                     if (n >= 0) return size_t(n);
                     // A read interrupted by a signal is tried again; any other error is reported
                     // as 0, which the driver takes as the end of input.
                     if (errno != EINTR) return 0;
                   }
                 },
                 to(stdout), to(stderr)};
}

DeviceDriver::Console DeviceDriver::no_console() {
  auto drop = [](const uint8_t*, size_t) {};
  return Console{[](uint8_t*, size_t) { return size_t(0); }, drop, drop};
}

DeviceDriver::DeviceDriver(Console console, const std::vector<Disk>& disks) : console_(std::move(console)) {
  for (const Disk& disk : disks) {
    if (::access(disk.path.c_str(), R_OK) != 0)
      throw std::runtime_error("cannot open " + disk.path + " for /dev/disk" + std::to_string(disks_.size()) + ": " +
                               std::strerror(errno));
    std::shared_ptr<ArchiveBytes> bytes = open_archive(disk.path);
    disks_.push_back(OpenDisk{bytes, std::make_shared<ReadAhead>(bytes), disk.start, disk.size, 0});
    disks_.back().end = disk_end(disks_.back());
  }
}

int64_t DeviceDriver::disk_end(const OpenDisk& disk) {
  int64_t whole = disk.bytes->size();
  return disk.size < 0 ? whole : std::min<int64_t>(whole, disk.start + disk.size);
}

DeviceDriver::~DeviceDriver() = default;

void DeviceDriver::on_call(Machine& m, std::shared_ptr<Call> call) {
  const std::string& name = call->name();
  if (name == "mount" || name == "open") {
    Decoded d = protocol::decode(name, protocol::Server::driver, false, call->request());
    if (name == "mount")
      return call->reply(protocol::encode("mount", protocol::Server::driver, true,
                                          {Value::num(d.complete() ? 0 : 1), Value::ptr(d.complete() ? kFs : 0)}));
    uint32_t file = 0;
    if (d.complete() && d.ptr("fs") == kFs) {
      std::string path = d.text("path");
      if (path == "console") file = kConsoleFile;
      else if (path == "stderr") file = kErrorFile;
      for (size_t n = 0; n < disks_.size(); ++n)
        if (path == "disk" + std::to_string(n)) file = disk_file(n);
    }
    return call->reply(protocol::encode("open", protocol::Server::driver, true,
                                        {Value::num(file ? 0 : 1), Value::ptr(file), Value::num(0)}));
  }
  if (name != "read" && name != "write") return call->reply({});
  // Both begin with handle, size and pos; a write's data follows them, size bytes of it, read
  // where the caller's message lies.
  constexpr uint32_t kHeader = 12;
  uint32_t words[3] = {};
  bool whole = call->request_size() >= kHeader;
  if (whole) std::memcpy(words, call->request_bytes(), kHeader);
  uint32_t file = words[0];
  int32_t size = int32_t(words[1]), pos = int32_t(words[2]);
  if (name == "write") whole = whole && size >= 0 && call->request_size() - kHeader >= uint32_t(size);
  Bytes data;
  // Output to the console or stderr goes on at its end, whatever the position: a writer past
  // 2 GiB of output sends a position that has wrapped.
  bool to_terminal = name == "write" && (file == kConsoleFile || file == kErrorFile);
  if (whole && size > 0 && (pos >= 0 || to_terminal)) {
    size_t disk = file - disk_file(0);
    if (name == "read" && file == kConsoleFile) data = read_console(size, pos);
    else if (name == "read" && file >= disk_file(0) && disk < disks_.size()) return read_disk(m, call, disk, size, pos);
    else if (name == "write" && (file == kConsoleFile || file == kErrorFile)) {
      (file == kConsoleFile ? console_.output : console_.error_output)(call->request_bytes() + kHeader, size_t(size));
      data.resize(size_t(size));  // only its size goes back
    }
  }
  call->reply(count_reply(name, data));
}

void DeviceDriver::save_state() {
  saved_input_ = input_;
  saved_input_ended_ = input_ended_;
}

void DeviceDriver::restore_state() {
  input_ = saved_input_;
  input_ended_ = saved_input_ended_;
  for (OpenDisk& disk : disks_) {
    disk.walk->drop();
    disk.end = disk_end(disk);
  }
}

// Waits for the host's input only when nothing that has come in lies at pos, and then takes
// one delivery of it (a line, at a terminal): a reader gets what there is without waiting for
// more than it needs to see a first byte.
Bytes DeviceDriver::read_console(int32_t size, int32_t pos) {
  size = std::min(size, kMaxTransfer);
  while (!input_ended_ && input_.size() <= uint64_t(pos)) {
    size_t before = input_.size();
    // The loop condition keeps before at or below pos, so the subtraction cannot wrap. A 10-byte
    // read at the start asks for 4096 bytes, and no request exceeds 1 MiB.
    size_t chunk = std::clamp<size_t>(size_t(pos) + size_t(size) - before, 4096, 1 << 20);
    input_.resize(before + chunk);
    size_t got = console_.input(input_.data() + before, chunk);
    // Cuts off the part of the chunk that was not filled; otherwise its zero bytes would pass for
    // input.
    input_.resize(before + got);
    input_ended_ = got == 0;
  }
  if (uint64_t(pos) >= input_.size()) return {};
  // With 6 bytes in, a read of 10 at position 2 returns 4 at once and does not wait for the rest.
  size_t n = size_t(std::min<uint64_t>(uint64_t(size), input_.size() - uint64_t(pos)));
  return Bytes(input_.begin() + pos, input_.begin() + pos + n);
}

// The reply is written where the caller takes it, where it can be, and else sent as a copy.
void DeviceDriver::read_disk(Machine& m, const std::shared_ptr<Call>& call, size_t n, int32_t size, int32_t pos) {
  const OpenDisk& disk = disks_[n];
  int64_t at = disk.start + pos;
  size_t count = disk.end <= at ? 0 : size_t(std::min<int64_t>({int64_t(size), int64_t(kMaxTransfer), disk.end - at}));
  uint8_t* room = call->reply_room(uint32_t(kCountBytes + count));
  if (!room) {
    Bytes data(count);
    data.resize(read_all(*disk.walk, data.data(), count, at));
    if (on_disk_read) on_disk_read(n, pos, data.data(), data.size());
    return call->reply(count_reply("read", data));
  }
  auto answer = [this, call, room, n, pos](size_t got) {
    int32_t sent = int32_t(got);
    std::memcpy(room, &sent, kCountBytes);
    if (on_disk_read) on_disk_read(n, pos, room + kCountBytes, got);
    call->reply_in_room(uint32_t(kCountBytes + got));
  };
  if (m.capabilities().counts_instructions || count < kHandedOff)
    return answer(read_all(*disk.walk, room + kCountBytes, count, at));
  if (!readers_) readers_ = std::make_unique<Readers>();
  m.promise_post();
  readers_->run([&m, bytes = disk.bytes, room, count, at, answer] {
    size_t got = read_all(*bytes, room + kCountBytes, count, at);
    m.post_promised([answer, got] { answer(got); });
  });
}

}  // namespace sim
