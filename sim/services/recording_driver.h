// A file-system driver for tests: it keeps every request it is sent and answers from a
// script. It serves the driver side of the protocol ("mount" and "open" as the VFS server
// sends them, "read" and "write" as clients do) for one file held in memory, so that it can
// stand behind a real VFS server as a registered file-system type or be reached directly.
//
// Each name answers with the next scripted answer queued for it, or by default:
//   "mount"  mount_answer: error word and file-system handle
//   "open"   open_answer: error word and open-file handle (and the reserved 0)
//   "read"   the bytes of `file` at the asked position: as many as it holds there, fewer at
//            its end, none past it or for a negative position or size
//   "write"  takes every byte: stores the data into `file` at the position (growing it, with
//            zeros over any gap) and answers the size; a negative position takes nothing
// A scripted "read" or "write" leaves `file` alone. A request that does not decode whole
// against its layout is answered with a failure: error -1 and a null handle, or count 0.
// Any other name is answered with no bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "machine/protocol.h"

namespace sim {

class RecordingDriver : public NativeService {
 public:
  static constexpr uint32_t kFsHandle = 0x00F50000;
  static constexpr uint32_t kFileHandle = 0x00F1E000;

  struct Answer {
    int32_t error = 0;
    uint32_t handle = 0;
  };
  // A "read" reply as sent: the count, then exactly these bytes, whatever the count says.
  struct ReadAnswer {
    int32_t count = 0;
    Bytes data;
  };
  struct Request {
    int caller_pid = 0;
    std::string name;
    Bytes bytes;
    protocol::Decoded fields;  // against the driver-side layout; no message for other names
  };

  Bytes file;
  Answer mount_answer{0, kFsHandle};
  Answer open_answer{0, kFileHandle};
  std::deque<Answer> mount_script, open_script;
  std::deque<ReadAnswer> read_script;
  std::deque<int32_t> write_script;

  std::vector<Request> requests;
  // The requests of one name, in the order they came.
  std::vector<const Request*> named(const std::string& name) const;

  void on_call(Machine& m, std::shared_ptr<Call> call) override;
  // Everything above: the file, the answers, the scripts and the requests kept.
  void save_state() override;
  void restore_state() override;
  std::string name() const override { return "recording driver"; }

 private:
  Bytes answer(const Request& r);
  Bytes read_file(int32_t size, int32_t pos) const;
  int32_t write_file(const Bytes& data, int32_t pos);

  struct Saved {
    Bytes file;
    Answer mount_answer, open_answer;
    std::deque<Answer> mount_script, open_script;
    std::deque<ReadAnswer> read_script;
    std::deque<int32_t> write_script;
    std::vector<Request> requests;
  };
  Saved saved_;
};

}  // namespace sim
