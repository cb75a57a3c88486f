/*
 * Keeps each incoming call in `requests`, decoded where the driver side has a layout for its name,
 * and only then builds the reply, so a request answered with a failure is on record too. Scripted
 * answers are used up from the front of their queues; an empty queue falls back to the default
 * answer or to the file in memory. A save copies the queues as they stand, so a restore brings
 * back answers used since.
 */
#include "recording_driver.h"

#include <algorithm>

namespace sim {

namespace {

template <typename T>
T next_of(std::deque<T>& script, const T& fallback) {
  if (script.empty()) return fallback;
  T next = std::move(script.front());
  script.pop_front();
  return next;
}

void put32(Bytes& out, uint32_t v) {
  // Lowest byte first: 0x00F50000 goes out as 00 00 F5 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) put32(out, v);
  return out;
}

}  // namespace

// The pointers lead into `requests`, so they hold only until a further call or a restore changes
// that vector.
std::vector<const RecordingDriver::Request*> RecordingDriver::named(const std::string& name) const {
  std::vector<const Request*> out;
  for (const Request& r : requests)
    if (r.name == name) out.push_back(&r);
  return out;
}

void RecordingDriver::on_call(Machine&, std::shared_ptr<Call> call) {
  Request r{call->caller_pid(), call->name(), call->request(), {}};
  if (const protocol::Message* m = protocol::find(r.name, protocol::Server::driver, false))
    r.fields = protocol::decode(*m, r.bytes);
  requests.push_back(std::move(r));
  call->reply(answer(requests.back()));
}

Bytes RecordingDriver::answer(const Request& r) {
  // `message` is tested first because `fields` stays empty for a name without a driver-side
  // layout.
  bool whole = r.fields.message && r.fields.complete();
  if (r.name == "mount" || r.name == "open") {
    Answer a = r.name == "mount" ? next_of(mount_script, mount_answer) : next_of(open_script, open_answer);
    // The scripted answer is already off its queue here, so a malformed "mount" or "open" uses one
    // up; a malformed "read" or "write" returns before touching its script.
    if (!whole) a = {-1, 0};
    Bytes out = words({static_cast<uint32_t>(a.error), a.handle});
    if (r.name == "open") put32(out, 0);
    return out;
  }
  if (r.name == "read") {
    if (!whole) return words({0});
    Bytes data;
    int32_t count;
    if (read_script.empty()) {
      data = read_file(r.fields.num("size"), r.fields.num("pos"));
      count = static_cast<int32_t>(data.size());
    } else {
      ReadAnswer a = next_of(read_script, {});
      data = std::move(a.data);
      count = a.count;
    }
    Bytes out = words({static_cast<uint32_t>(count)});
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  if (r.name == "write") {
    if (!whole) return words({0});
    int32_t took = write_script.empty() ? write_file(r.fields.bytes("data"), r.fields.num("pos"))
                                        : next_of(write_script, 0);
    return words({static_cast<uint32_t>(took)});
  }
  return {};
}

void RecordingDriver::save_state() {
  saved_ = Saved{file, mount_answer, open_answer, mount_script, open_script, read_script, write_script, requests};
}

void RecordingDriver::restore_state() {
  file = saved_.file;
  mount_answer = saved_.mount_answer;
  open_answer = saved_.open_answer;
  mount_script = saved_.mount_script;
  open_script = saved_.open_script;
  read_script = saved_.read_script;
  write_script = saved_.write_script;
  requests = saved_.requests;
}

Bytes RecordingDriver::read_file(int32_t size, int32_t pos) const {
  if (size < 0 || pos < 0 || static_cast<size_t>(pos) >= file.size()) return {};
  // With 10 bytes in the file, size 8 at position 6 gives min(8, 4) = 4 bytes.
  size_t n = std::min(static_cast<size_t>(size), file.size() - static_cast<size_t>(pos));
  return Bytes(file.begin() + pos, file.begin() + pos + static_cast<ptrdiff_t>(n));
}

int32_t RecordingDriver::write_file(const Bytes& data, int32_t pos) {
  if (pos < 0) return 0;
  // Three bytes written at position 6 of a 4-byte file make `end` 9: bytes 4 and 5 become zero and
  // the data fills 6 to 8.
  size_t end = static_cast<size_t>(pos) + data.size();
  if (file.size() < end) file.resize(end, 0);
  std::copy(data.begin(), data.end(), file.begin() + pos);
  return static_cast<int32_t>(data.size());
}

}  // namespace sim
