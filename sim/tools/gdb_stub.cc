// The remote serial protocol: packets, registers, memory, breakpoints, watchpoints, threads and
// the target description gdb needs for i386.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "debugger.h"
#include "machine/kernel_abi.h"

namespace sim {

namespace {

// gdb's i386 register order, as machine registers; the segment registers are fixed here.
constexpr int kGdbRegs[] = {EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, EIP, EFLAGS};
// In the order cs, ss, ds, es, fs, gs of kTargetXml. They follow the ten of kGdbRegs as registers
// 10 to 15, and G and P stop at the end of kGdbRegs, so gdb cannot change them.
constexpr uint32_t kSegments[] = {kUserCode, kUserData, kUserData, kUserData, kUserData, kUserData};
constexpr int kFloatBytes = 8 * 10 + 8 * 4;  // st0-st7, then the eight control words
// registers() sends 2 * kFloatBytes zeros when there is no floating-point state, which must be as
// long as the real registers: 112 bytes, 224 digits.
static_assert(sizeof(FloatRegisters) == kFloatBytes);
// Bounds the input kept in inbuf_. The PacketSize that query() announces is hexadecimal, 0x4000 or
// 16384 bytes, well below this.
constexpr size_t kMaxPacket = 1 << 16;

// Registers are numbered on from eax at 0 in the order they stand here, so eip is 8, cs 10, st0 16
// and fctrl 24. registers() and the offsets of the 'p' packet depend on this order and on these
// widths.
const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>i386</architecture>
<feature name="org.gnu.gdb.i386.core">
<flags id="i386_eflags" size="4">
<field name="CF" start="0" end="0"/><field name="" start="1" end="1"/><field name="PF" start="2" end="2"/>
<field name="AF" start="4" end="4"/><field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
<field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/><field name="DF" start="10" end="10"/>
<field name="OF" start="11" end="11"/>
</flags>
<reg name="eax" bitsize="32" type="int32" regnum="0"/>
<reg name="ecx" bitsize="32" type="int32"/>
<reg name="edx" bitsize="32" type="int32"/>
<reg name="ebx" bitsize="32" type="int32"/>
<reg name="esp" bitsize="32" type="data_ptr"/>
<reg name="ebp" bitsize="32" type="data_ptr"/>
<reg name="esi" bitsize="32" type="int32"/>
<reg name="edi" bitsize="32" type="int32"/>
<reg name="eip" bitsize="32" type="code_ptr"/>
<reg name="eflags" bitsize="32" type="i386_eflags"/>
<reg name="cs" bitsize="32" type="int32"/>
<reg name="ss" bitsize="32" type="int32"/>
<reg name="ds" bitsize="32" type="int32"/>
<reg name="es" bitsize="32" type="int32"/>
<reg name="fs" bitsize="32" type="int32"/>
<reg name="gs" bitsize="32" type="int32"/>
<reg name="st0" bitsize="80" type="i387_ext"/>
<reg name="st1" bitsize="80" type="i387_ext"/>
<reg name="st2" bitsize="80" type="i387_ext"/>
<reg name="st3" bitsize="80" type="i387_ext"/>
<reg name="st4" bitsize="80" type="i387_ext"/>
<reg name="st5" bitsize="80" type="i387_ext"/>
<reg name="st6" bitsize="80" type="i387_ext"/>
<reg name="st7" bitsize="80" type="i387_ext"/>
<reg name="fctrl" bitsize="32" type="int" group="float"/>
<reg name="fstat" bitsize="32" type="int" group="float"/>
<reg name="ftag" bitsize="32" type="int" group="float"/>
<reg name="fiseg" bitsize="32" type="int" group="float"/>
<reg name="fioff" bitsize="32" type="int" group="float"/>
<reg name="foseg" bitsize="32" type="int" group="float"/>
<reg name="fooff" bitsize="32" type="int" group="float"/>
<reg name="fop" bitsize="32" type="int" group="float"/>
</feature>
</target>
)";

std::string hex_bytes(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The bytes are taken as they lie in memory: on a little-endian host 0x08048000 becomes
// "00800408".
std::string hex_word(uint32_t v) { return hex_bytes(&v, 4); }  // little-endian, as gdb reads registers

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first pair that is not hex and drops an odd last digit: "0a1" gives the single byte
// 0x0a.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    b.push_back(uint8_t(hi << 4 | lo));
  }
  return b;
}

// Bytes beyond the end count as zero, so a short or empty b still gives a value.
uint32_t word_of(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

// Leaves at on the first character that is not a hex digit, so callers step over the separator
// themselves: "1f,4" from 0 gives 31 with at = 2. No digits at all give 0.
uint64_t number(const std::string& s, size_t& at) {
  uint64_t v = 0;
  for (int d; at < s.size() && (d = nibble(s[at])) >= 0; ++at) v = v * 16 + uint64_t(d);
  return v;
}

std::string hex_id(int tid) {
  char s[16];
  snprintf(s, sizeof s, "%x", tid);
  return s;
}

// A thread id as gdb sends it: hex, or 0 and -1 for any and all.
int thread_id(const std::string& s) {
  // 0 stands for no particular thread; the register packets then fall back on stop_.tid.
  if (s.empty() || s == "-1" || s == "0") return 0;
  size_t at = 0;
  return int(number(s, at));
}

std::string role_of(const Thread& t) {
  switch (t.role) {
    case Thread::Role::main: return "main";
    case Thread::Role::pthread: return "pthread";
    case Thread::Role::call: return "call";
    case Thread::Role::handler:
      if (t.serving) return "handler " + t.serving->name + " for p" + std::to_string(t.serving->caller_pid);
      return "handler";
  }
  return "";
}

std::string state_of(const Thread& t) {
  switch (t.state) {
    case Thread::State::ready:
    case Thread::State::running: return "ready";
    case Thread::State::waiting_reply: return "waiting for a reply";
    case Thread::State::blocked: return "blocked";
    case Thread::State::exited: return "ended";
  }
  return "";
}

// Binary data in a reply: the protocol's four special bytes escaped.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    // '#' would end the packet early and '*' marks a run length in replies. '#' (0x23) goes out as
    // '}' and 0x03.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      out += char(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH over a whole document.
std::string xfer_part(const std::string& doc, const std::string& range) {
  size_t at = 0;
  size_t offset = number(range, at);
  ++at;
  size_t length = number(range, at);
  // Offset and length count bytes before escaping. "m" promises more and "l" ends the document: of
  // 3000 bytes, "0,800" gets 2048 with "m", then "800,800" the last 952 with "l".
  if (offset >= doc.size()) return "l";
  std::string part = doc.substr(offset, length);
  return (offset + part.size() >= doc.size() ? "l" : "m") + escaped(part);
}

}  // namespace

bool Debugger::accept_gdb(bool block) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, block ? -1 : 0) != 1) return false;
  conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_fd_ < 0) return false;
  // One gdb is served per run: with the listener closed no second one can connect.
  close(listen_fd_);
  listen_fd_ = -1;
  // Packets are small and each waits for an answer, so they must not be held back to be sent
  // together.
  int on = 1;
  setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  take_checkpoint();  // the history starts here, so every replay has the connection
  return true;
}

// Reads what gdb sent and answers whole packets; blocking, until the process runs again. While
// the process runs only an interrupt is looked for.
void Debugger::serve(bool block) {
  while (conn_fd_ >= 0 && mode_ == Mode::live) {
    pollfd p{conn_fd_, POLLIN, 0};
    // Only a paused process may wait here without limit; for a running one poll returns at once,
    // so that the guest is not held up.
    bool waiting = block && paused_;
    if (poll(&p, 1, waiting ? -1 : 0) != 1) return;
    char buf[4096];
    ssize_t n = recv(conn_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // gdb went away: the run goes on as if it had detached.
      close(conn_fd_);
      conn_fd_ = -1;
      mode_ = Mode::detached;
      paused_ = false;
      return;
    }
    inbuf_.append(buf, size_t(n));
    if (inbuf_.size() > kMaxPacket) inbuf_.clear();  // no packet of ours is that long
    for (;;) {
      // Whatever stands before a packet or an interrupt, such as gdb's '+', is dropped.
      size_t start = inbuf_.find_first_of("$\x03");
      if (start == std::string::npos) {
        inbuf_.clear();
        break;
      }
      if (inbuf_[start] == '\x03') {
        inbuf_.erase(0, start + 1);
        if (!paused_) interrupt_ = true;
        continue;
      }
      size_t hash = inbuf_.find('#', start);
      // A packet is whole only with two digits after its '#'. In "$g#67" the hash is at 2 and the
      // size is 5, so it passes; one digit fewer and the rest is kept for the next recv.
      if (hash == std::string::npos || hash + 2 >= inbuf_.size()) {
        inbuf_.erase(0, start);
        break;
      }
      std::string body = inbuf_.substr(start + 1, hash - start - 1);
      inbuf_.erase(0, hash + 3);
      // Sent before the packet is handled, so that the acknowledgement comes ahead of the reply.
      if (!noack_) ::send(conn_fd_, "+", 1, MSG_NOSIGNAL);
      packet(body);
      // A packet may have resumed the process or detached gdb, and then no more may be answered
      // here.
      if (mode_ != Mode::live || !paused_) break;
    }
    if (!waiting && !paused_) return;
    if (mode_ != Mode::live || !paused_) return;
  }
}

// Frames data as '$', body, '#' and the sum of the body's bytes modulo 256: "OK" is 0x4f + 0x4b =
// 0x9a and goes out as "$OK#9a". Nothing is escaped here, so binary data must pass through
// escaped() first.
void Debugger::send(const std::string& data) {
  if (conn_fd_ < 0) return;
  uint8_t sum = 0;
  for (char c : data) sum = uint8_t(sum + uint8_t(c));
  char tail[4];
  snprintf(tail, sizeof tail, "#%02x", sum);
  std::string out = "$" + data + tail;
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the simulator.
    ssize_t n = ::send(conn_fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
  if (noack_) return;
  // The acknowledgement: a '+' (or a '-' and a resend, which a local socket never needs).
  char ack = 0;
  while (recv(conn_fd_, &ack, 1, 0) == 1 && ack != '+' && ack != '-') {
    // gdb may send an interrupt ahead of its acknowledgement; it is noted here, because serve()
    // will not see this byte again.
    if (ack == '\x03') interrupt_ = true;
  }
}

// Signal 5 in thread 26 gives "T05thread:1a;", with stop_.why appended as it stands, so that must
// already be in the protocol's form.
std::string Debugger::stop_reply() const {
  char head[40];
  snprintf(head, sizeof head, "T%02xthread:%x;", stop_.signal, stop_.tid);
  return head + stop_.why;
}

// Null when the process has no such thread, which callers have to check, since gdb can name one
// that is gone.
Thread* Debugger::thread(int tid) const {
  for (Thread* t : proc_->threads())
    if (t->tid == tid) return t;
  return nullptr;
}

// The result is 352 digits long whatever the state: 16 words of 8, then 224 for the floating-point
// part. A missing thread reads as zeros, and the 'p' packet can cut its register out by position.
std::string Debugger::registers(int tid) const {
  Thread* t = thread(tid ? tid : stop_.tid);
  std::string s;
  for (int r : kGdbRegs) s += hex_word(t ? t->regs[r] : 0);
  for (uint32_t seg : kSegments) s += hex_word(seg);
  FloatRegisters f;
  if (!t || !proc_->cpu().float_registers(*t, f)) return s + std::string(2 * kFloatBytes, '0');
  s += hex_bytes(f.st, sizeof f.st);
  for (uint32_t w : {f.fctrl, f.fstat, f.ftag, f.fiseg, f.fioff, f.foseg, f.fooff, f.fop}) s += hex_word(w);
  return s;
}

// Every live thread of the process; when none is, the one gdb last saw stop.
std::vector<int> Debugger::listed_threads() const {
  std::vector<int> tids;
  for (Thread* t : proc_->threads())
    if (t->state != Thread::State::exited || t->tid == stop_.tid) tids.push_back(t->tid);
  if (tids.empty()) tids.push_back(stop_.tid);
  return tids;
}

std::string Debugger::thread_list() const {
  std::string xml = "<?xml version=\"1.0\"?>\n<threads>\n";
  for (int tid : listed_threads()) {
    Thread* t = thread(tid);
    xml += "<thread id=\"" + hex_id(tid) + "\"";
    // listed_threads() may give stop_.tid although that thread no longer exists; it then gets an
    // element without name or state.
    xml += t ? " name=\"" + role_of(*t) + "\">" + state_of(*t) + "</thread>\n" : "/>\n";
  }
  return xml + "</threads>\n";
}

// An empty answer is the protocol's way of saying that a request is not supported, so unknown
// queries end there. The numbers given to substr are the lengths of the prefixes just matched.
std::string Debugger::query(const std::string& p) {
  if (p.rfind("qSupported", 0) == 0)
    return "PacketSize=4000;qXfer:features:read+;qXfer:threads:read+;swbreak+;hwbreak+;"
           "ReverseStep+;ReverseContinue+;QStartNoAckMode+";
  if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) return xfer_part(kTargetXml, p.substr(31));
  // The list is built anew for each part, so the parts fit together only while the threads stay as
  // they are.
  if (p.rfind("qXfer:threads:read::", 0) == 0) return xfer_part(thread_list(), p.substr(20));
  // "1" says gdb attached to an existing process, so on quitting it detaches rather than kills.
  if (p == "qAttached") return "1";
  if (p == "qC") return "QC" + hex_id(stop_.tid);
  if (p == "qfThreadInfo") {
    std::string s = "m";
    for (int tid : listed_threads()) s += (s.size() > 1 ? "," : "") + hex_id(tid);
    return s;
  }
  // qfThreadInfo has already given the whole list.
  if (p == "qsThreadInfo") return "l";
  if (p.rfind("qThreadExtraInfo,", 0) == 0) {
    Thread* t = thread(thread_id(p.substr(17)));
    std::string text = t ? role_of(*t) + ", " + state_of(*t) : "ended";
    return hex_bytes(text.data(), text.size());
  }
  if (p.rfind("qSymbol", 0) == 0) return "OK";
  return "";
}

void Debugger::add_watch_hook(Watch& w) {
  // An access that starts a few bytes before the word still touches it.
  uint32_t begin = w.addr >= 8 ? w.addr - 8 : 0;
  // Four bytes at 0x1000 hook 0xff8 to 0x1003. Below address 8 the start is held at 0, as the
  // subtraction would wrap. Type '2' watches writes, '3' reads and '4' both. The handle kept in
  // w.hook is needed to drop the watch.
  w.hook = proc_->cpu().watch_access(begin, w.addr + w.len - 1, w.type != '2', w.type != '3', *this);
}

void Debugger::set_breakpoint(const std::string& p, bool insert) {
  // The address starts after the type and comma: "Z2,804a010,4" has type '2', address 0x804a010
  // and length 4.
  size_t at = 3;
  char type = p[1];
  uint32_t addr = uint32_t(number(p, at));
  ++at;
  uint32_t len = uint32_t(number(p, at));
  // Software and hardware breakpoints are treated alike: the address goes into a set and guest
  // memory is not changed, so inserting one twice does no harm.
  if (type == '0' || type == '1') {
    if (insert) breakpoints_.insert(addr);
    else breakpoints_.erase(addr);
    return send("OK");
  }
  if (type < '2' || type > '4') return send("");
  for (auto it = watches_.begin(); it != watches_.end(); ++it)
    if (it->addr == addr && it->len == len && it->type == type) {
      // A repeated insert finds its watch and is answered without a second hook. On removal the
      // hook goes first, since erase invalidates the iterator.
      if (!insert) {
        proc_->cpu().drop_watch(it->hook);
        watches_.erase(it);
      }
      return send("OK");
    }
  if (insert) {
    watches_.push_back(Watch{addr, len ? len : 1, type, 0});
    add_watch_hook(watches_.back());
  }
  send("OK");
}

void Debugger::packet(const std::string& p) {
  if (p.empty()) return send("");
  char c = p[0];
  switch (c) {
    case '?': return send(stop_reply());
    case 'g': return send(registers(g_tid_));
    case 'G': {
      // Only the words that map to kGdbRegs are taken, and a shorter packet changes just those it
      // holds in full.
      Bytes b = unhex(p.substr(1));
      if (Thread* t = thread(g_tid_ ? g_tid_ : stop_.tid))
        for (size_t i = 0; i < std::size(kGdbRegs) && 4 * i + 4 <= b.size(); ++i)
          t->regs[kGdbRegs[i]] = word_of(b, 4 * i);
      send("OK");
      // Called after each change gdb makes to registers or memory, here and in P and M, because
      // history recorded earlier does not contain that change.
      return reset_history();
    }
    case 'p': {
      size_t at = 1;
      size_t n = number(p, at);
      std::string all = registers(g_tid_);
      // Positions in the digits of registers(): 16 words of 8, eight st registers of 20, then
      // control words of 8. Register 17 (st1) starts at 128 + 20 = 148 and register 25 (fstat) at
      // 288 + 8 = 296; 32 and above fall outside and get E01.
      size_t offset = n < 16 ? 8 * n : n < 24 ? 128 + 20 * (n - 16) : 288 + 8 * (n - 24);
      size_t width = n >= 16 && n < 24 ? 20 : 8;
      return send(offset + width <= all.size() ? all.substr(offset, width) : "E01");
    }
    case 'P': {
      size_t at = 1;
      size_t n = number(p, at);
      Thread* t = thread(g_tid_ ? g_tid_ : stop_.tid);
      if (t && n < std::size(kGdbRegs)) t->regs[kGdbRegs[n]] = word_of(unhex(p.substr(at + 1)), 0);
      send("OK");
      return reset_history();
    }
    case 'm': {
      size_t at = 1;
      uint32_t addr = uint32_t(number(p, at));
      ++at;
      // At most 4096 bytes, 8192 digits, so the reply stays within the announced PacketSize.
      uint32_t len = std::min<uint32_t>(uint32_t(number(p, at)), 0x1000);
      // A read that runs into unmapped memory is shortened: 16 bytes asked for 8 bytes before the
      // end of the last mapped page return 8. Only an unmapped first byte is an error.
      uint32_t n = 0;
      while (n < len && proc_->mapped(addr + n, 1)) ++n;
      if (n == 0) return send("E01");
      Bytes b = proc_->read(addr, n);
      return send(hex_bytes(b.data(), b.size()));
    }
    case 'M': {
      size_t at = 1;
      uint32_t addr = uint32_t(number(p, at));
      size_t colon = p.find(':');
      Bytes b = unhex(colon == std::string::npos ? "" : p.substr(colon + 1));
      // The whole range is checked first, so a refused write changes nothing.
      if (!proc_->mapped(addr, uint32_t(b.size()))) return send("E01");
      proc_->write(addr, b);
      // The bytes may be instructions the cpu has already seen, so this must follow the write.
      proc_->cpu().forget_code(addr, uint32_t(b.size()));
      send("OK");
      return reset_history();
    }
    case 'Z':
    case 'z': return set_breakpoint(p, c == 'Z');
    case 'H': {
      // Hg picks the thread for the register packets; any other H sets the one that steps and
      // reverse runs are given.
      int tid = thread_id(p.substr(2));
      (p[1] == 'g' ? g_tid_ : c_tid_) = tid;
      return send("OK");
    }
    case 'T': return send(thread(thread_id(p.substr(1))) ? "OK" : "E01");
    case 'c':
    case 'C': return resume(false, 0);
    case 's':
    case 'S': return resume(true, c_tid_);
    case 'b':
      if (p == "bc" || p == "bs") return reverse(p == "bs", c_tid_);
      return send("");
    case 'D':
      // Must go out before the connection is closed, as send() does nothing once conn_fd_ is -1.
      send("OK");
      breakpoints_.clear();
      proc_->cpu().follow(nullptr);
      close(conn_fd_);
      conn_fd_ = -1;
      mode_ = Mode::detached;
      paused_ = false;
      return;
    case 'k':
      // _exit skips the flushing of stdio buffers, so output still held there would be lost.
      fflush(nullptr);
      finish(1);
      _exit(1);
    case 'v':
      if (p.rfind("vKill", 0) == 0) {
        send("OK");
        fflush(nullptr);
        finish(1);
        _exit(1);
      }
      return send("");
    case 'Q':
      if (p == "QStartNoAckMode") {
        send("OK");
        // Set after the send, since this last reply is still acknowledged by gdb and send() has to
        // take that '+' off the connection.
        noack_ = true;
        return;
      }
      return send("");
    default: return send(query(p));
  }
}

}  // namespace sim
