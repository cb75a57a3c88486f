// The debugger's side of the run loop: the session, positions, stops, pauses and their replay.
#include "debugger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "debugger_wire.h"
#include "services/terminal.h"

namespace sim {

using namespace debug_wire;

namespace {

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
    await_input();
    size_t n = live(buf, max);
    input_log_.emplace_back(buf, buf + n);
    ++input_next_;
    return n;
  };
}

// The host's standard input, which the console reads, is waited for here, where gdb is still
// heard: an interrupt stops the chosen process in the kernel call it waits in, and gdb looks at
// it until it lets it go on waiting.
void Debugger::await_input() {
  while (proc_ && mode_ == Mode::live && conn_fd_ >= 0) {
    pollfd fds[2] = {{0, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!fds[1].revents) continue;
    serve(false);
    if (!interrupt_) continue;
    interrupt_ = false;
    stop_ = Stop{waiting_thread(), 2, ""};
    paused_ = true;
    owe_stop_reply_ = false;
    paused_since_ms_ = now_ms();
    send(stop_reply());
    serve(true);
  }
}

// The thread a stop in a kernel call names: one that waits, else any that lives.
int Debugger::waiting_thread() const {
  int any = stop_.tid;
  for (Thread* t : proc_->threads()) {
    if (t->state == Thread::State::waiting_reply || t->state == Thread::State::blocked) return t->tid;
    if (t->state != Thread::State::exited) any = t->tid;
  }
  return any;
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
  for (size_t i = checkpoints_.size(); i > 0 && !hit;) i = scan_back(i, now, step ? tid : 0, hit);
  if (hit) return go_to(hit->pos, hit->why);
  if (step || checkpoints_.empty()) {
    stop_.why = "replaylog:begin;";
    return send(stop_reply());
  }
  go_to(checkpoints_.front().pos, "replaylog:begin;");
}

// Scans the spans the checkpoints before the end-th begin, latest first: the latest alone (most
// stops lie there), then a few at once, each run answering on its own FIFO, and every run's
// answer taken, so that none is left for a later one to read. The latest hit among them is the
// hit. Returns where the scan goes on from.
size_t Debugger::scan_back(size_t end, uint64_t now, int tid, std::optional<Hit>& hit) {
  size_t at_once = end == checkpoints_.size() ? 1 : kScansAtOnce, i = end;
  Replies replies(dir_);
  std::vector<Checkpoint> from;
  while (i > 0 && from.size() < at_once) {
    --i;
    uint64_t until = i + 1 < checkpoints_.size() ? std::min(now, checkpoints_[i + 1].pos) : now;
    if (checkpoints_[i].pos >= until) continue;
    size_t slot = from.size();
    if (replies.fd(slot) >= 0 && send_request(checkpoints_[i], request(kScan, until, tid, "", replies.path(slot))))
      from.push_back(checkpoints_[i]);
    else  // gone: thinned out after this run's checkpoint was taken; the one before covers its range
      checkpoints_.erase(checkpoints_.begin() + long(i));
  }
  std::optional<int> lost;
  for (size_t slot = 0; slot < from.size(); ++slot) {
    std::optional<Bytes> r = replies.await(slot);
    if (hit || lost) continue;
    if (!r) {
      lost = from[slot].pid;
      continue;
    }
    Reader rd{*r};
    if (rd.num()) hit = Hit{rd.num(), rd.str()};
  }
  if (!lost) return i;
  // A run that never answered: its checkpoint goes as a thinned one does, and the spans after
  // it are scanned again.
  auto at = std::find_if(checkpoints_.begin(), checkpoints_.end(), [&](const Checkpoint& c) { return c.pid == *lost; });
  size_t index = size_t(at - checkpoints_.begin());
  checkpoints_.erase(at);
  return index;
}

// Hands the session to a run from the latest checkpoint at or before the target; this process
// ends once that run has arrived.
void Debugger::go_to(uint64_t target, const std::string& why) {
  size_t i = checkpoints_.size();
  while (i > 0 && checkpoints_[i - 1].pos > target) --i;
  Replies replies(dir_);
  std::optional<Bytes> r;
  for (; i > 0; --i) {
    if (replies.fd(0) >= 0 && send_request(checkpoints_[i - 1], request(kReplay, target, 0, why, replies.path(0))) &&
        (r = replies.await(0)))
      break;
    checkpoints_.erase(checkpoints_.begin() + long(i - 1));
  }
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

}  // namespace sim
