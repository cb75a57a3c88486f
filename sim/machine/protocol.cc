/*
 * Turns protocol messages into bytes, back into values and into trace text, each by walking the
 * field list of a row in one table. Lookup picks the row by name, side and direction, and the
 * overloads taking a pid or a name narrow down to those taking a Message. encode checks the values
 * against the fields and throws on a mismatch, while decode reports bad input in its result and
 * keeps the fields read before it. describe builds on decode, so a cut-off message still shows
 * what could be read.
 */
#include "protocol.h"

#include <cstdio>
#include <stdexcept>

namespace sim::protocol {

namespace {

constexpr Kind I = Kind::int32, P = Kind::ptr, A = Kind::ary, S = Kind::string, C = Kind::cstring;

// An ary's third entry names its count field, which must stand earlier in the row, because decode
// searches only the values it already has. The last false on the register_fs reply clears
// layout_fixed, so encode refuses that message and decode reads no fields from it.
std::vector<Message> build_table() {
  return {
      // Requests to the VFS server, from clients and drivers.
      {"register_fs", Server::vfs, false, {{"name", S}, {"pid", I}}},
      {"register_fs", Server::vfs, true, {}, false},
      {"mount", Server::vfs, false, {{"type", S}, {"file", S}, {"path", S}}},
      {"mount", Server::vfs, true, {{"error", I}}},
      {"open", Server::vfs, false, {{"path", S}}},
      {"open", Server::vfs, true, {{"error", I}, {"handle", P}, {"pid", I}}},
      // Requests to a driver: "mount" and "open" from the VFS server, "read" and "write"
      // straight from clients.
      {"mount", Server::driver, false, {{"file", C}}},
      {"mount", Server::driver, true, {{"error", I}, {"fs", P}}},
      {"open", Server::driver, false, {{"path", S}, {"fs", P}}},
      {"open", Server::driver, true, {{"error", I}, {"handle", P}, {"reserved", I}}},
      {"read", Server::driver, false, {{"handle", P}, {"size", I}, {"pos", I}}},
      {"read", Server::driver, true, {{"count", I}, {"data", A, "count"}}},
      {"write", Server::driver, false, {{"handle", P}, {"size", I}, {"pos", I}, {"data", A, "size"}}},
      {"write", Server::driver, true, {{"count", I}}},
  };
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::int32: return "int";
    case Kind::ptr: return "ptr";
    case Kind::ary: return "ary";
    case Kind::string: return "string";
    case Kind::cstring: return "cstring";
  }
  return "?";
}

// Low byte first whatever the host's own byte order: 0x1234 is appended as 34 12 00 00.
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must have checked that four bytes remain at this offset, since the indexing here is
// unchecked.
uint32_t get32(const Bytes& in, size_t at) {
  uint32_t v = 0;
  // The cast comes before the shift so that a top byte of 0x80 or more does not run into the sign
  // bit of an int.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
  return v;
}

// The value of an earlier int field that an ary takes its count from.
const Value* count_field(const Message& m, const std::vector<Value>& values, const char* name) {
  // decode passes a list that is still growing, so the search stops at the shorter of the two.
  // Names are compared by content, and the name given must not be null.
  for (size_t i = 0; i < values.size() && i < m.fields.size(); ++i)
    if (std::string_view(m.fields[i].name) == name) return &values[i];
  return nullptr;
}

std::string hex_bytes(const Bytes& b, size_t from, size_t count) {
  std::string s;
  char buf[4];
  for (size_t i = from; i < from + count; ++i) {
    snprintf(buf, sizeof buf, "%02x", b[i]);
    if (!s.empty()) s += ' ';
    s += buf;
  }
  return s;
}

std::string quoted(const Bytes& b) {
  std::string s = "\"";
  // The limit counts bytes of input, so escapes can make the printed text longer than 80
  // characters.
  constexpr size_t kShown = 80;
  for (size_t i = 0; i < b.size() && i < kShown; ++i) {
    uint8_t c = b[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else if (c == 0 && i + 1 == b.size()) {
      // the terminator every string ends in says nothing
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  s += '"';
  if (b.size() > kShown) s += "...";
  // The note stands outside the quotes: the bytes 61 62 print as "ab" (unterminated). A zero
  // inside the text shows as \x00, and only one in last place is dropped.
  if (b.empty() || b.back() != 0) s += " (unterminated)";
  return s;
}

std::string shown(const Field& f, const Value& v) {
  switch (f.kind) {
    case Kind::int32: return std::to_string(v.as_int());
    case Kind::ptr: {
      if (v.word == 0) return "null";
      char buf[16];
      snprintf(buf, sizeof buf, "0x%x", v.word);
      return buf;
    }
    case Kind::string:
    case Kind::cstring: return quoted(v.bytes);
    case Kind::ary: {
      // At most 16 bytes are shown after the full size: 20 bytes give "<20 bytes: ", 16 hex pairs
      // and " ...>", and an empty ary gives "<0 bytes>".
      constexpr size_t kShown = 16;
      size_t n = v.bytes.size() < kShown ? v.bytes.size() : kShown;
      std::string s = "<" + std::to_string(v.bytes.size()) + " bytes";
      if (n) s += ": " + hex_bytes(v.bytes, 0, n) + (n < v.bytes.size() ? " ..." : "");
      return s + ">";
    }
  }
  return "?";
}

}  // namespace

const std::vector<Message>& messages() {
  // Built on the first call and kept until the program exits, so pointers to its rows, as find
  // returns and Decoded holds, stay valid.
  static const std::vector<Message> table = build_table();
  return table;
}

Server server_of(int server_pid) { return server_pid == kVfsPid ? Server::vfs : Server::driver; }

const Message* find(std::string_view name, Server server, bool is_reply) {
  for (const Message& m : messages())
    if (name == m.name && m.server == server && m.is_reply == is_reply) return &m;
  return nullptr;
}

const Message* find(std::string_view name, int server_pid, bool is_reply) {
  return find(name, server_of(server_pid), is_reply);
}

// "ab" becomes the three bytes 61 62 00. A NUL already inside s is kept, which a string field
// accepts and a cstring field refuses.
Value Value::str(std::string_view s) {
  Value v{Kind::string, 0, Bytes(s.begin(), s.end())};
  v.bytes.push_back(0);
  return v;
}

std::string Value::text() const {
  std::string s;
  for (uint8_t c : bytes) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

Bytes encode(const Message& m, const std::vector<Value>& values) {
  // Only builds the exception; each caller has to throw what it returns.
  auto fail = [&](const std::string& why) {
    return std::invalid_argument(std::string(m.name) + (m.is_reply ? " reply: " : " request: ") + why);
  };
  if (!m.layout_fixed) throw fail("the server chooses these bytes");
  // Equal sizes are what keep the indexing of m.fields in the loop below within range.
  if (values.size() != m.fields.size())
    throw fail(std::to_string(values.size()) + " values for " + std::to_string(m.fields.size()) + " fields");
  Bytes out;
  for (size_t i = 0; i < values.size(); ++i) {
    const Field& f = m.fields[i];
    const Value& v = values[i];
    // Value::str makes a Kind::string, so cstring fields must take that kind too. The reverse is
    // refused.
    bool fits = v.kind == f.kind || (f.kind == Kind::cstring && v.kind == Kind::string);
    if (!fits) throw fail(std::string(f.name) + " is " + kind_name(f.kind) + ", not " + kind_name(v.kind));
    switch (f.kind) {
      case Kind::int32:
      case Kind::ptr: put32(out, v.word); break;
      case Kind::string:
        // The count includes the terminator, so "ab" goes out as 03 00 00 00 61 62 00.
        put32(out, static_cast<uint32_t>(v.bytes.size()));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case Kind::cstring:
        // A byte is wrong when being zero and being last disagree: 61 00 62 00 fails at its second
        // byte, and 61 62 at its last.
        for (size_t j = 0; j < v.bytes.size(); ++j)
          if ((v.bytes[j] == 0) != (j + 1 == v.bytes.size()))
            throw fail(std::string(f.name) + " must end in its only NUL");
        // The loop above never runs for an empty value, so that case needs its own check.
        if (v.bytes.empty()) throw fail(std::string(f.name) + " must end in its only NUL");
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case Kind::ary: {
        const Value* count = count_field(m, values, f.count);
        // The sign is tested before the cast, which would turn -1 into a huge size.
        if (!count || count->as_int() < 0 || static_cast<size_t>(count->as_int()) != v.bytes.size())
          throw fail(std::string(f.name) + " holds " + std::to_string(v.bytes.size()) + " bytes, " + f.count +
                     " says " + (count ? std::to_string(count->as_int()) : "nothing"));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      }
    }
  }
  return out;
}

namespace {

const Message& known(std::string_view name, Server server, bool is_reply) {
  const Message* m = find(name, server, is_reply);
  if (!m)
    throw std::invalid_argument("no protocol message \"" + std::string(name) + "\" " +
                                (is_reply ? "reply" : "request") + " of the " +
                                (server == Server::vfs ? "VFS server" : "drivers"));
  return *m;
}

}  // namespace

Bytes encode(std::string_view name, Server server, bool is_reply, const std::vector<Value>& values) {
  return encode(known(name, server, is_reply), values);
}

Bytes encode(std::string_view name, int server_pid, bool is_reply, const std::vector<Value>& values) {
  return encode(name, server_of(server_pid), is_reply, values);
}

Decoded decode(const Message& m, const Bytes& in) {
  Decoded d;
  // Only the address is kept, so the message must outlive the result: at() reads field names
  // through it.
  d.message = &m;
  if (!m.layout_fixed) {
    d.error = "layout chosen by the server";
    return d;
  }
  size_t at = 0;
  // Cannot wrap below zero, because every advance of the offset is checked against the input's
  // size first.
  auto left = [&] { return in.size() - at; };
  auto truncated = [&](const Field& f, size_t need) {
    d.error = "truncated: " + std::string(f.name) + " needs " + std::to_string(need) + " bytes, " +
              std::to_string(left()) + " left";
  };
  for (const Field& f : m.fields) {
    Value v{f.kind, 0, {}};
    if (f.kind == Kind::int32 || f.kind == Kind::ptr) {
      if (left() < 4) {
        truncated(f, 4);
        return d;
      }
      v.word = get32(in, at);
      at += 4;
    } else if (f.kind == Kind::cstring) {
      size_t end = at;
      while (end < in.size() && in[end] != 0) ++end;
      if (end == in.size()) {
        d.error = "truncated: " + std::string(f.name) + " has no NUL in the " + std::to_string(left()) + " bytes left";
        return d;
      }
      // The NUL is stored with the text, giving the same bytes that Value::str makes.
      v.bytes.assign(in.begin() + at, in.begin() + end + 1);
      at = end + 1;
    } else {
      int32_t count;
      if (f.kind == Kind::string) {
        if (left() < 4) {
          truncated(f, 4);
          return d;
        }
        count = static_cast<int32_t>(get32(in, at));
        // At least four bytes are known to be left here, so the subtraction cannot wrap. A
        // negative count skips this test and is reported as malformed below.
        if (count >= 0 && left() - 4 < static_cast<size_t>(count)) {
          d.error = "truncated: " + std::string(f.name) + " needs 4 + " + std::to_string(count) + " bytes, " +
                    std::to_string(left()) + " left";
          return d;
        }
        if (count >= 0) at += 4;
      } else {
        const Value* c = count_field(m, d.values, f.count);
        // A count field that is not found becomes -1 and so ends in the malformed error as well.
        count = c ? c->as_int() : -1;
      }
      if (count < 0) {
        d.error = "malformed: " + std::string(f.name) + " count " + std::to_string(count);
        return d;
      }
      if (left() < static_cast<size_t>(count)) {
        truncated(f, static_cast<size_t>(count));
        return d;
      }
      v.bytes.assign(in.begin() + at, in.begin() + at + count);
      at += count;
    }
    d.values.push_back(std::move(v));
    // Moves only after a whole field. Six bytes of a driver's "open" reply give error, then stop
    // at handle with 2 left and consumed at 4.
    d.consumed = at;
  }
  d.trailing = in.size() - at;
  return d;
}

Decoded decode(std::string_view name, Server server, bool is_reply, const Bytes& bytes) {
  return decode(known(name, server, is_reply), bytes);
}

Decoded decode(std::string_view name, int server_pid, bool is_reply, const Bytes& bytes) {
  return decode(name, server_of(server_pid), is_reply, bytes);
}

// Fields after the point where decoding stopped are not in values, so asking for one throws even
// though the message has it. The reference returned lives as long as this object.
const Value& Decoded::at(std::string_view field) const {
  if (message)
    for (size_t i = 0; i < values.size() && i < message->fields.size(); ++i)
      if (field == message->fields[i].name) return values[i];
  throw std::out_of_range("no decoded field " + std::string(field));
}

std::string describe(const std::string& name, int server_pid, bool is_reply, const Bytes& bytes) {
  const Message* m = find(name, server_pid, is_reply);
  if (!m) return "";
  if (!m->layout_fixed) {
    constexpr size_t kShown = 16;
    size_t n = bytes.size() < kShown ? bytes.size() : kShown;
    return n ? "unread: " + hex_bytes(bytes, 0, n) + (n < bytes.size() ? " ..." : "") : "";
  }
  Decoded d = decode(*m, bytes);
  std::string s;
  for (size_t i = 0; i < d.values.size(); ++i) {
    if (!s.empty()) s += ' ';
    s += std::string(m->fields[i].name) + "=" + shown(m->fields[i], d.values[i]);
  }
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  // Fields read before a failure come first: a "read" reply with count 5 and two data bytes prints
  // "count=5 truncated: data needs 5 bytes, 2 left".
  if (!d.complete()) add(d.error);
  else if (d.trailing) add("trailing=" + std::to_string(d.trailing));
  return s;
}

}  // namespace sim::protocol
