#include "devices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "machine/protocol.h"

namespace sim {

namespace {

using protocol::Decoded;
using protocol::Value;

Bytes count_reply(const std::string& name, const Bytes& data) {
  if (name == "write")
    return protocol::encode("write", protocol::Server::driver, true, {Value::num(int32_t(data.size()))});
  return protocol::encode("read", protocol::Server::driver, true, {Value::num(int32_t(data.size())), Value::ary(data)});
}

}  // namespace

DeviceDriver::Console DeviceDriver::host_console() {
  auto to = [](FILE* f) {
    return [f](const uint8_t* bytes, size_t size) {
      fwrite(bytes, 1, size, f);
      fflush(f);
    };
  };
  return Console{[](uint8_t* buf, size_t max) -> size_t {
                   for (;;) {
                     ssize_t n = ::read(0, buf, max);
                     if (n >= 0) return size_t(n);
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
    disks_.push_back(OpenDisk{open_archive(disk.path), disk.start, disk.size});
  }
}

DeviceDriver::~DeviceDriver() = default;

void DeviceDriver::on_call(Machine&, std::shared_ptr<Call> call) {
  const std::string& name = call->name();
  Decoded d;
  if (protocol::find(name, protocol::Server::driver, false))
    d = protocol::decode(name, protocol::Server::driver, false, call->request());
  if (name == "mount") {
    return call->reply(protocol::encode("mount", protocol::Server::driver, true,
                                        {Value::num(d.complete() ? 0 : 1), Value::ptr(d.complete() ? kFs : 0)}));
  }
  if (name == "open") {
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
  Bytes data;
  // Output to the console or stderr goes on at its end, whatever the position: a writer past
  // 2 GiB of output sends a position that has wrapped.
  bool to_terminal = name == "write" && d.complete() &&
                     (d.ptr("handle") == kConsoleFile || d.ptr("handle") == kErrorFile);
  if (d.complete() && d.num("size") > 0 && (d.num("pos") >= 0 || to_terminal)) {
    uint32_t file = d.ptr("handle");
    int32_t size = d.num("size"), pos = d.num("pos");
    size_t disk = file - disk_file(0);
    if (name == "read" && file == kConsoleFile) data = read_console(size, pos);
    else if (name == "read" && file >= disk_file(0) && disk < disks_.size()) {
      data = read_disk(disks_[disk], size, pos);
      if (on_disk_read) on_disk_read(disk, pos, data);
    } else if (name == "write" && (file == kConsoleFile || file == kErrorFile)) {
      const Bytes& out = d.bytes("data");
      (file == kConsoleFile ? console_.output : console_.error_output)(out.data(), out.size());
      data.resize(out.size());  // only its size goes back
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
}

// Waits for the host's input only when nothing that has come in lies at pos, and then takes
// one delivery of it (a line, at a terminal): a reader gets what there is without waiting for
// more than it needs to see a first byte.
Bytes DeviceDriver::read_console(int32_t size, int32_t pos) {
  size = std::min(size, kMaxTransfer);
  while (!input_ended_ && input_.size() <= uint64_t(pos)) {
    size_t before = input_.size();
    size_t chunk = std::clamp<size_t>(size_t(pos) + size_t(size) - before, 4096, 1 << 20);
    input_.resize(before + chunk);
    size_t got = console_.input(input_.data() + before, chunk);
    input_.resize(before + got);
    input_ended_ = got == 0;
  }
  if (uint64_t(pos) >= input_.size()) return {};
  size_t n = size_t(std::min<uint64_t>(uint64_t(size), input_.size() - uint64_t(pos)));
  return Bytes(input_.begin() + pos, input_.begin() + pos + n);
}

Bytes DeviceDriver::read_disk(const OpenDisk& disk, int32_t size, int32_t pos) {
  int64_t whole = disk.bytes->size();
  int64_t end = disk.size < 0 ? whole : std::min<int64_t>(whole, disk.start + disk.size);
  int64_t at = disk.start + pos;
  if (end <= at) return {};
  Bytes data(size_t(std::min<int64_t>({int64_t(size), int64_t(kMaxTransfer), end - at})));
  int64_t got = disk.bytes->read(data.data(), int64_t(data.size()), at);
  data.resize(size_t(std::max<int64_t>(got, 0)));
  return data;
}

}  // namespace sim
