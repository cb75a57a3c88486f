// The file-system protocol seen from the host: one table of every request and reply, the
// host's own encoder and decoder for them (for stand-in VFS servers and fake drivers), and the
// "field=value ..." text that --trace prints for each message.
//
// Fields are laid end to end, little-endian, with no gaps:
//   int     4 bytes, signed
//   ptr     4 bytes, an opaque handle of the process that made it
//   ary     raw bytes whose count is an earlier int field of the same message
//   string  an int counting the bytes with their terminator, then exactly those bytes
//   cstring bytes up to and including the first NUL, with no count (the driver "mount" request)
//
// The VFS server is pid 2; any other pid that serves a protocol name is a driver. "mount" and
// "open" exist on both sides with different layouts, so a message is known by its name, the
// side that serves it and its direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

namespace protocol {

inline constexpr int kVfsPid = 2;

enum class Kind { int32, ptr, ary, string, cstring };
enum class Server { vfs, driver };

struct Field {
  const char* name;
  Kind kind;
  const char* count = nullptr;  // ary only: the earlier int field that holds its byte count
};

struct Message {
  const char* name;
  Server server;  // who serves the request (and so sends the reply)
  bool is_reply;
  std::vector<Field> fields;
  bool layout_fixed = true;  // false: the server chooses the bytes and the sender ignores them
};

// Every request and reply of the protocol.
const std::vector<Message>& messages();
Server server_of(int server_pid);
// The message of that name, side and direction; null when the protocol has none.
const Message* find(std::string_view name, Server server, bool is_reply);
const Message* find(std::string_view name, int server_pid, bool is_reply);

// One field's value. int and ptr use word; ary, string and cstring use bytes, where a string's
// bytes are exactly the ones its count covers, terminator included.
struct Value {
  Kind kind = Kind::int32;
  uint32_t word = 0;
  Bytes bytes;

  static Value num(int32_t v) { return {Kind::int32, static_cast<uint32_t>(v), {}}; }
  static Value ptr(uint32_t v) { return {Kind::ptr, v, {}}; }
  static Value ary(Bytes b) { return {Kind::ary, 0, std::move(b)}; }
  static Value str(std::string_view s);  // s and a terminator; fits string and cstring fields
  int32_t as_int() const { return static_cast<int32_t>(word); }
  std::string text() const;  // the bytes up to the first NUL
};

// Builds a message from one value per field, in order. Throws std::invalid_argument when the
// values do not fit the fields: wrong number or kind, an ary whose size differs from its count
// field, a cstring with a NUL before its end or none at it, a message whose layout is not fixed.
Bytes encode(const Message& message, const std::vector<Value>& values);
Bytes encode(std::string_view name, int server_pid, bool is_reply, const std::vector<Value>& values);
Bytes encode(std::string_view name, Server server, bool is_reply, const std::vector<Value>& values);

// A message taken apart. Decoding reads only the bytes it is given and stops at the first
// field that they do not hold (truncated) or whose declared count cannot be a size (negative).
struct Decoded {
  const Message* message = nullptr;
  std::vector<Value> values;  // the fields decoded, in order: all of them when complete()
  std::string error;          // empty when every field was there
  size_t consumed = 0;        // bytes the decoded fields took
  size_t trailing = 0;        // bytes after the last field, when complete()

  bool complete() const { return error.empty(); }
  // By field name; these throw std::out_of_range for a field that was not decoded.
  const Value& at(std::string_view field) const;
  int32_t num(std::string_view field) const { return at(field).as_int(); }
  uint32_t ptr(std::string_view field) const { return at(field).word; }
  std::string text(std::string_view field) const { return at(field).text(); }
  const Bytes& bytes(std::string_view field) const { return at(field).bytes; }
};

Decoded decode(const Message& message, const Bytes& bytes);
// Throws std::invalid_argument when the protocol has no such message.
Decoded decode(std::string_view name, int server_pid, bool is_reply, const Bytes& bytes);
Decoded decode(std::string_view name, Server server, bool is_reply, const Bytes& bytes);

// "field=value ..." for a trace line, in the shape of Machine::describe_message: ints in
// decimal, handles in hex ("null" for 0), strings quoted with C escapes, arys as a byte count
// and their first bytes. A message shorter than its fields ends in "truncated: ...", a count
// that cannot be a size in "malformed: ...", extra bytes in "trailing=N". Names the protocol
// does not have give "" (the machine prints the byte count anyway). Plug it in with
//   machine.describe_message = sim::protocol::describe;
std::string describe(const std::string& name, int server_pid, bool is_reply, const Bytes& bytes);

}  // namespace protocol
}  // namespace sim
