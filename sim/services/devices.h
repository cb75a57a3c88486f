// The stand-in device driver, mounted at "/dev" when the machine boots. It serves these files:
//   console  bytes written go to the host's output; reads take the host's input, count 0 at its end
//   stderr   bytes written go to the host's error output; nothing to read
//   diskN    the disks the machine was given, disk0 first, read-only: each a host file or a range
//            of one (of a compressed file, of the stream it decodes to: archive_bytes.h); reads
//            return its bytes at the asked position with the true count, short at its end, 0 past
//            it; the file is taken as it is when the machine boots or is reset
// Every handle a client sends is checked before it is used; an unknown one reads and writes
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_bytes.h"
#include "kernel/machine.h"

namespace sim {

// A disk: the bytes [start, start + size) of a host file, or from start to its end when size is
// negative. An archive larger than a request can reach is served as several such windows.
struct Disk {
  std::string path;
  int64_t start = 0;
  int64_t size = -1;
  Disk(std::string path, int64_t start = 0, int64_t size = -1) : path(std::move(path)), start(start), size(size) {}
  Disk(const char* path) : Disk(std::string(path)) {}
};

class DeviceDriver : public NativeService {
 public:
  // The console's ends: input fills buf with up to max bytes and returns how many, 0 once the
  // input has ended; output and error_output take bytes written to console and stderr.
  struct Console {
    std::function<size_t(uint8_t* buf, size_t max)> input;
    std::function<void(const uint8_t* bytes, size_t size)> output;
    std::function<void(const uint8_t* bytes, size_t size)> error_output;
  };
  static Console host_console();  // the host's standard input, output and error
  static Console no_console();    // output dropped, input ended from the start

  // The largest transfer one request moves; a longer read gets a short count, like a read at
  // the end of a file. It keeps every reply within the room the machine has for messages.
  static constexpr int32_t kMaxTransfer = 64 << 20;

  // Throws std::runtime_error when a disk cannot be opened for reading; none is ever opened for
  // writing.
  explicit DeviceDriver(Console console, const std::vector<Disk>& disks = {});
  ~DeviceDriver() override;
  DeviceDriver(const DeviceDriver&) = delete;
  DeviceDriver& operator=(const DeviceDriver&) = delete;

  void on_call(Machine& m, std::shared_ptr<Call> call) override;
  // The console input that has come in; the disks are the host's files as they are at the reset.
  void save_state() override;
  void restore_state() override;
  std::string name() const override { return "device driver"; }

  // The bytes disk n serves, of the whole archive: the windows of one share them.
  ArchiveBytes& archive(size_t n) const { return *disks_.at(n).bytes; }
  // Sees every read of a disk: its number, the position asked and the bytes it delivered (size
  // of them at data), where they lie for the reply: no copy of them on the machine's thread.
  std::function<void(size_t disk, int32_t pos, const uint8_t* data, size_t size)> on_disk_read;

  // The driver's handles: the one file system it mounts, and its files.
  static constexpr uint32_t kFs = 1, kConsoleFile = 1, kErrorFile = 3;
  static constexpr uint32_t disk_file(size_t n) { return 0x10 + uint32_t(n); }

 private:
  Bytes read_console(int32_t size, int32_t pos);
  // A disk's bytes are the host file's as they are when the machine boots or is reset: its end
  // is taken then, and its small reads, a walk of headers among them, come through a window
  // read ahead on the machine's thread, which serves every kernel call (a host read and a stat
  // for each of a million headers cost that thread about a second).
  struct OpenDisk {
    std::shared_ptr<ArchiveBytes> bytes;
    std::shared_ptr<ReadAhead> walk;
    int64_t start, size;
    int64_t end;  // of the disk's bytes in the file
  };
  static int64_t disk_end(const OpenDisk& disk);
  void read_disk(Machine& m, const std::shared_ptr<Call>& call, size_t disk, int32_t size, int32_t pos);

  // Threads that read the disks for the native machine, each large read straight into its
  // reply's place in the caller's memory, so that the machine's own thread copies none of them.
  // The emulated machine reads on its own thread, where the run stays the same from run to run.
  class Readers;
  std::unique_ptr<Readers> readers_;

  Console console_;
  // Console input is a stream with positions: what has come in stays, so that a reader that
  // moves its position back (fgets hands back the bytes after a newline) reads them again.
  Bytes input_;
  bool input_ended_ = false;
  Bytes saved_input_;
  bool saved_input_ended_ = false;
  std::vector<OpenDisk> disks_;
};

}  // namespace sim
