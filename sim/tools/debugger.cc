// The debugger's side of the run loop: positions, stops, pauses and their replay, checkpoints.
#include "debugger.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "services/terminal.h"

namespace sim {

namespace {

enum RequestKind { kReplay = 1, kScan = 2 };
constexpr size_t kMaxCheckpoints = 48;
constexpr int kReplyTimeoutMs = 600'000;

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

// A message on a FIFO: its size, then its bytes.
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

struct Writer {
  Bytes out;
  void num(uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    num(n);
    out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  }
  void str(const std::string& s) { bytes(s.data(), s.size()); }
};

struct Reader {
  const Bytes& in;
  size_t at = 0;
  uint64_t num() {
    uint64_t v = 0;
    for (int i = 0; i < 8 && at < in.size(); ++i) v |= uint64_t(in[at++]) << (8 * i);
    return v;
  }
  Bytes bytes() {
    size_t n = std::min<size_t>(num(), in.size() - at);
    Bytes b(in.begin() + long(at), in.begin() + long(at + n));
    at += n;
    return b;
  }
  std::string str() {
    Bytes b = bytes();
    return std::string(b.begin(), b.end());
  }
};

std::string image_name(const Process& p) {
  std::string name = p.image().path();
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
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

std::string live_mark(const std::string& dir) { return dir + "/live" + std::to_string(getpid()); }

void mark_live(const std::string& dir) { close(open(live_mark(dir).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

volatile sig_atomic_t session_signal = 0;
void note_signal(int sig) { session_signal = sig; }

}  // namespace

std::unique_ptr<Debugger> Debugger::start(const DebugOptions& options) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(options.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("gdb: cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                             std::strerror(errno));
  char dir[] = "/tmp/arcvol-gdb.XXXXXX";
  int status[2];
  if (!mkdtemp(dir) || pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("gdb: no room for the session");
  fprintf(stderr, "machine: gdb: process %s waits before its first instruction; target remote 127.0.0.1:%d\n",
          options.process.c_str(), ntohs(a.sin_port));
  fflush(stderr);
  fflush(stdout);
  pid_t machine = fork();
  if (machine < 0) throw std::runtime_error("gdb: cannot fork");
  if (machine > 0) {
    // Ended from outside (a timeout, the terminal), this process still ends the session's.
    struct sigaction a {};
    a.sa_handler = note_signal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &a, nullptr);
    close(fd);
    close(status[1]);
    int code = 1;
    ssize_t got = -1;
    while (got < 0 && !session_signal) got = read(status[0], &code, sizeof code);
    if (got != sizeof code) code = session_signal ? 128 + session_signal : 1;
    end_session(dir);
    _exit(code);
  }
  close(status[0]);
  signal(SIGCHLD, SIG_IGN);  // checkpoints and their runs are never waited for
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Debugger> d(new Debugger(options));
  d->listen_fd_ = fd;
  d->status_fd_ = status[1];
  d->dir_ = dir;
  mark_live(d->dir_);
  return d;
}

Debugger::~Debugger() {
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void Debugger::attach(Machine& m, Terminal& terminal, DeviceDriver::Console* host_console) {
  machine_ = &m;
  terminal_ = &terminal;
  m.run_control = this;
  if (!host_console) return;
  auto live = host_console->input;
  host_console->input = [this, live](uint8_t* buf, size_t max) -> size_t {
    if (input_next_ < input_log_.size()) {
      const Bytes& b = input_log_[input_next_++];
      size_t n = std::min(max, b.size());
      std::memcpy(buf, b.data(), n);
      return n;
    }
    size_t n = live(buf, max);
    input_log_.emplace_back(buf, buf + n);
    ++input_next_;
    return n;
  };
}

int Debugger::finish(int status) {
  if (!proc_) fprintf(stderr, "machine: gdb: no process %s was started\n", options_.process.c_str());
  if (mode_ == Mode::scan) end_scan();
  if (mode_ == Mode::replay) arrive();
  if (conn_fd_ >= 0 && mode_ != Mode::detached) {
    char reply[8];
    snprintf(reply, sizeof reply, fault_seen_ ? "X%02x" : "W%02x", fault_seen_ ? stop_.signal : status & 0xFF);
    send(reply);
  }
  write_all(status_fd_, &status, sizeof status);
  return status;
}

void Debugger::process_started(Process& p) {
  if (proc_) return;
  if (options_.process != std::to_string(p.pid()) && options_.process != image_name(p)) return;
  proc_ = &p;
  stop_at_ = 0;
  p.cpu().follow(this);
}

// A step lets one thread go; the others wait, but for when it waits itself.
bool Debugger::holds(const Thread& t) const {
  if (t.proc != proc_) return false;
  if (paused_) return true;
  if (!stepping_ || t.tid == stepping_) return false;
  Thread* s = thread(stepping_);
  return s && (s->state == Thread::State::ready || s->state == Thread::State::running);
}

// ---------------------------------------------------------------------------------------------
// What the CPU tells: each instruction of the chosen process before it runs (a stop there leaves
// it undone, and the position counts only what was done), and each watched access.

bool Debugger::before_instruction(uint32_t address) {
  Thread* t = proc_->running_thread();
  int tid = t ? t->tid : 0;
  uint64_t n = pos_;
  bool stop = false;
  if (mode_ == Mode::live) {
    stop = stop_live(address, tid, n);
  } else if (mode_ != Mode::detached) {
    stop = (next_pause_ < pauses_.size() && pauses_[next_pause_].pos == n) || n >= target_;
    if (mode_ == Mode::scan && n >= target_) end_scan();
    if (!stop && mode_ == Mode::scan) note_hit(address, tid, n);
  }
  if (stop) {
    paused_ = just_stopped_ = true;
    stepping_ = 0;
    stop_.tid = tid;
    return true;
  }
  ring_[n % kRing] = tid;
  last_eip_ = address;
  pos_ = n + 1;
  return false;
}

// The instruction a resume starts with does not hit its own breakpoint again.
bool Debugger::stop_live(uint32_t address, int tid, uint64_t n) {
  if (stop_at_ && n >= *stop_at_) {
    stop_at_.reset();
    stop_ = Stop{tid, 5, ""};
  } else if (!pending_why_.empty()) {
    stop_ = Stop{tid, 5, pending_why_};
    pending_why_.clear();
  } else if (interrupt_) {
    interrupt_ = false;
    stop_ = Stop{tid, 2, ""};
  } else if (step_tid_ && tid == step_tid_ && n > step_from_) {
    stop_ = Stop{tid, 5, ""};
  } else if (breakpoints_.count(address) && !(n == resumed_pos_ && tid == resumed_tid_)) {
    stop_ = Stop{tid, 5, "swbreak:;"};
  } else {
    return false;
  }
  return true;
}

void Debugger::note_hit(uint32_t address, int tid, uint64_t n) {
  if (scan_tid_ ? tid == scan_tid_ : breakpoints_.count(address) != 0) last_hit_ = Hit{n, scan_tid_ ? "" : "swbreak:;"};
}

// Before the access: a live stop waits for the instruction to finish; a scan notes the position
// before it, where a reverse run stops.
void Debugger::before_access(uint32_t address, uint32_t size, bool write) {
  for (const Watch& w : watches_) {
    if (address + uint64_t(size) <= w.addr || address >= uint64_t(w.addr) + w.len) continue;
    if ((w.type == '2' && !write) || (w.type == '3' && write)) continue;
    char why[40];
    snprintf(why, sizeof why, "%s:%x;", w.type == '2' ? "watch" : w.type == '3' ? "rwatch" : "awatch", w.addr);
    if (mode_ == Mode::live) pending_why_ = why;
    else if (mode_ == Mode::scan && scan_tid_ == 0) last_hit_ = Hit{pos_ - 1, why};
  }
}

// ---------------------------------------------------------------------------------------------
// The run loop's turns.

void Debugger::between_slices() {
  ++tick_;
  if (!proc_ || mode_ == Mode::detached) return;
  note_fault();
  if (just_stopped_) after_stop();
  if (conn_fd_ < 0 && mode_ == Mode::live && !accept_gdb(false)) return;
  if (mode_ != Mode::scan && pos_ >= last_checkpoint_pos_ + interval_) take_checkpoint();
  if (mode_ != Mode::live) return follow_history(false);
  // While the others run on, gdb is answered once they had a moment to get where they wait.
  if (!paused_ || now_ms() - paused_since_ms_ > 100) serve(false);
}

bool Debugger::wait_when_idle() {
  if (!proc_ || mode_ == Mode::detached) return false;
  note_fault();
  if (just_stopped_) after_stop();
  if (!paused_) return false;
  if (conn_fd_ < 0 && mode_ == Mode::live) accept_gdb(true);
  if (mode_ != Mode::live) {
    follow_history(true);
    return true;
  }
  serve(true);
  return true;
}

void Debugger::after_stop() {
  just_stopped_ = false;
  paused_since_ms_ = now_ms();
  if (mode_ == Mode::live && owe_stop_reply_) {
    owe_stop_reply_ = false;
    send(stop_reply());
  }
}

// A fault ended the chosen process: gdb sees it stopped at the faulting instruction, undone.
void Debugger::note_fault() {
  if (fault_seen_ || proc_->alive()) return;
  fault_seen_ = true;
  const Fault* f = nullptr;
  for (const Fault& x : machine_->faults())
    if (x.pid == proc_->pid()) f = &x;
  if (!f) return;
  stop_ = Stop{f->tid, 11, ""};
  if (f->what == "division by zero") stop_.signal = 8;
  if (f->what == "invalid instruction") stop_.signal = 4;
  if (Thread* t = thread(f->tid)) {
    proc_->cpu().take_registers(*t);
    if (stop_.signal != 4) {
      t->regs[EIP] = last_eip_;
      --pos_;
    }
  }
  if (mode_ == Mode::live) {
    paused_ = just_stopped_ = true;
  } else if (mode_ == Mode::scan) {
    end_scan();
  } else {
    arrive();
  }
}

// In a replay: each pause is held for as many turns as it lasted; past the last, the replay has
// arrived, or the scan is over.
void Debugger::follow_history(bool idle) {
  if (!paused_) return;
  if (next_pause_ < pauses_.size()) {
    if (idle || tick_ >= pauses_[next_pause_].resumed_at) {
      stepping_ = pauses_[next_pause_++].stepping;
      paused_ = false;
      resumed_pos_ = pos_;
    }
    return;
  }
  if (mode_ == Mode::scan) end_scan();
  arrive();
}

void Debugger::resume(bool step, int tid) {
  if (fault_seen_) {
    // Nothing of the process is left to run.
    char reply[8];
    snprintf(reply, sizeof reply, "X%02x", stop_.signal);
    send(reply);
    mode_ = Mode::detached;
    paused_ = false;
    return;
  }
  step_tid_ = step ? (tid > 0 ? tid : stop_.tid) : 0;
  step_from_ = pos_;
  stepping_ = step_tid_;
  pauses_.push_back(Pause{pos_, tick_, stepping_});
  paused_ = false;
  owe_stop_reply_ = true;
  resumed_pos_ = pos_;
  resumed_tid_ = stop_.tid;
}

// Back to the last position before this one where the thread executed (a step) or a breakpoint
// or watchpoint hit (a continue): the recent positions are looked up, the older ones scanned by
// runs from checkpoints, latest first.
void Debugger::reverse(bool step, int tid) {
  uint64_t now = pos_;
  if (step && tid <= 0) tid = stop_.tid;
  std::optional<Hit> hit;
  if (step)
    for (uint64_t k = now; k > ring_from_ && k + kRing > now && !hit;) {
      --k;
      if (ring_[k % kRing] == tid) hit = Hit{k, ""};
    }
  for (size_t i = checkpoints_.size(); i-- > 0 && !hit;) {
    uint64_t until = i + 1 < checkpoints_.size() ? std::min(now, checkpoints_[i + 1].pos) : now;
    if (checkpoints_[i].pos >= until) continue;
    std::optional<Bytes> r = ask(checkpoints_[i], request(kScan, until, step ? tid : 0, ""));
    if (!r) {
      // Gone: thinned out after this run's checkpoint was taken. The one before covers its range.
      checkpoints_.erase(checkpoints_.begin() + long(i));
      continue;
    }
    Reader rd{*r};
    if (rd.num()) hit = Hit{rd.num(), rd.str()};
  }
  if (hit) return go_to(hit->pos, hit->why);
  if (step || checkpoints_.empty()) {
    stop_.why = "replaylog:begin;";
    return send(stop_reply());
  }
  go_to(checkpoints_.front().pos, "replaylog:begin;");
}

// Hands the session to a run from the latest checkpoint at or before the target; this process
// ends once that run has arrived.
void Debugger::go_to(uint64_t target, const std::string& why) {
  size_t i = checkpoints_.size();
  while (i > 0 && checkpoints_[i - 1].pos > target) --i;
  std::optional<Bytes> r;
  for (; i > 0 && !(r = ask(checkpoints_[i - 1], request(kReplay, target, 0, why))); --i)
    checkpoints_.erase(checkpoints_.begin() + long(i - 1));
  if (!r) {
    send("E01");
    return;
  }
  drop_checkpoints_after(i);
  unlink(live_mark(dir_).c_str());
  fflush(nullptr);
  _exit(0);
}

void Debugger::arrive() {
  mode_ = Mode::live;
  mark_live(dir_);
  paused_ = true;
  paused_since_ms_ = now_ms();
  stop_.why = arrival_why_;
  Writer w;
  w.num(pos_);
  if (!reply_path_.empty()) {
    int fd = open(reply_path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      send_message(fd, w.out);
      close(fd);
    }
  }
  reply_path_.clear();
  send(stop_reply());
}

void Debugger::end_scan() {
  Writer w;
  w.num(last_hit_ ? 1 : 0);
  w.num(last_hit_ ? last_hit_->pos : 0);
  w.str(last_hit_ ? last_hit_->why : "");
  int fd = open(reply_path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) send_message(fd, w.out);
  _exit(0);
}

// ---------------------------------------------------------------------------------------------
// Checkpoints. Each is a child forked between two turns of the run loop, listening on its FIFO;
// a request makes it fork again, and that child returns here and runs on as the replay.

bool Debugger::take_checkpoint() {
  last_checkpoint_pos_ = pos_;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    checkpoint_loop(ready[1]);
    return true;
  }
  close(ready[1]);
  char c = 0;
  bool up = pid > 0 && read_all(ready[0], &c, 1);
  close(ready[0]);
  if (!up) return false;
  checkpoints_.push_back(Checkpoint{pid, pos_});
  if (checkpoints_.size() > kMaxCheckpoints) {
    // Every other one goes, the first kept, and they come half as often from now on.
    std::vector<Checkpoint> kept;
    for (size_t i = 0; i < checkpoints_.size(); ++i) {
      if (i % 2 == 0 || i + 1 == checkpoints_.size()) kept.push_back(checkpoints_[i]);
      else {
        kill(checkpoints_[i].pid, SIGKILL);
        unlink((dir_ + "/ck" + std::to_string(checkpoints_[i].pid)).c_str());
      }
    }
    checkpoints_ = kept;
    interval_ *= 2;
  }
  return false;
}

void Debugger::checkpoint_loop(int ready_fd) {
  std::string path = dir_ + "/ck" + std::to_string(getpid());
  mkfifo(path.c_str(), 0600);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);  // never at its end while this one is open
  write_all(ready_fd, "x", 1);
  close(ready_fd);
  for (;;) {
    std::optional<Bytes> r = receive_message(fd);
    if (!r) _exit(0);
    pid_t run = fork();
    if (run == 0) {
      close(fd);
      load_request(*r);
      return;
    }
  }
}

Bytes Debugger::request(int kind, uint64_t target, int scan_tid, const std::string& why) const {
  Writer w;
  w.num(uint64_t(kind));
  w.num(target);
  w.num(uint64_t(scan_tid));
  w.str(why);
  w.str(dir_ + "/reply" + std::to_string(getpid()));
  w.num(pauses_.size());
  for (const Pause& p : pauses_) {
    w.num(p.pos);
    w.num(p.resumed_at);
    w.num(uint64_t(p.stepping));
  }
  w.num(input_log_.size());
  for (const Bytes& b : input_log_) w.bytes(b.data(), b.size());
  w.num(std::max(terminal_->written, terminal_->quiet_until));
  w.num(noack_);
  w.num(breakpoints_.size());
  for (uint32_t b : breakpoints_) w.num(b);
  w.num(watches_.size());
  for (const Watch& x : watches_) {
    w.num(x.addr);
    w.num(x.len);
    w.num(uint64_t(x.type));
  }
  return w.out;
}

// In the run a checkpoint forked: the history and the gdb session as the live machine had them.
void Debugger::load_request(const Bytes& request) {
  Reader r{request};
  mode_ = r.num() == kReplay ? Mode::replay : Mode::scan;
  target_ = r.num();
  scan_tid_ = int(r.num());
  arrival_why_ = r.str();
  reply_path_ = r.str();
  std::vector<Pause> pauses(r.num());
  for (Pause& p : pauses) {
    p.pos = r.num();
    p.resumed_at = r.num();
    p.stepping = int(r.num());
  }
  // Pauses up to this checkpoint are past; of the later ones, those before the target are held.
  size_t end = next_pause_ = std::min(pauses_.size(), pauses.size());
  while (end < pauses.size() && pauses[end].pos < target_) ++end;
  pauses.resize(end);
  pauses_ = pauses;
  input_log_.resize(r.num());
  for (Bytes& b : input_log_) b = r.bytes();
  uint64_t shown = r.num();
  terminal_->quiet_until = mode_ == Mode::scan ? UINT64_MAX : shown;
  noack_ = r.num() != 0;
  breakpoints_.clear();
  for (uint64_t n = r.num(); n > 0; --n) breakpoints_.insert(uint32_t(r.num()));
  for (Watch& w : watches_) proc_->cpu().drop_watch(w.hook);
  watches_.resize(r.num());
  for (Watch& w : watches_) {
    w.addr = uint32_t(r.num());
    w.len = uint32_t(r.num());
    w.type = char(r.num());
    add_watch_hook(w);
  }
  checkpoints_.push_back(Checkpoint{getppid(), pos_});
  last_checkpoint_pos_ = pos_;
  ring_from_ = pos_;
  last_hit_.reset();
  stop_at_.reset();
  pending_why_.clear();
  interrupt_ = false;
  step_tid_ = 0;
  if (mode_ == Mode::scan) checkpoints_.clear();  // a scan's run takes none and asks none
}

std::optional<Bytes> Debugger::ask(const Checkpoint& c, const Bytes& request) {
  std::string reply_path = dir_ + "/reply" + std::to_string(getpid());
  if (reply_fd_ < 0) {
    mkfifo(reply_path.c_str(), 0600);
    reply_fd_ = open(reply_path.c_str(), O_RDWR | O_CLOEXEC);
  }
  int fd = open((dir_ + "/ck" + std::to_string(c.pid)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || reply_fd_ < 0) return std::nullopt;
  fcntl(fd, F_SETFL, 0);
  bool sent = send_message(fd, request);
  close(fd);
  pollfd p{reply_fd_, POLLIN, 0};
  if (!sent || poll(&p, 1, kReplyTimeoutMs) != 1) return std::nullopt;
  return receive_message(reply_fd_);
}

void Debugger::drop_checkpoints_after(size_t keep) {
  for (size_t i = keep; i < checkpoints_.size(); ++i) {
    kill(checkpoints_[i].pid, SIGKILL);
    unlink((dir_ + "/ck" + std::to_string(checkpoints_[i].pid)).c_str());
  }
  checkpoints_.resize(std::min(keep, checkpoints_.size()));
}

// gdb changed the machine: no replay could reach what it is now, so the history starts here.
void Debugger::reset_history() {
  drop_checkpoints_after(0);
  pauses_.clear();
  take_checkpoint();
}

}  // namespace sim
