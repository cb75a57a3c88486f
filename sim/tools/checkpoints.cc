// The debugger's checkpoints: forked copies of the machine that wait for a request to run a
// replay or a scan from where they were taken, and the requests the live machine sends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "debugger.h"
#include "debugger_wire.h"
#include "services/terminal.h"

namespace sim {

using namespace debug_wire;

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

Bytes Debugger::request(int kind, uint64_t target, int scan_tid, const std::string& why,
                        const std::string& reply_to) const {
  Writer w;
  w.num(uint64_t(kind));
  w.num(target);
  w.num(uint64_t(scan_tid));
  w.str(why);
  w.str(reply_to);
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

bool Debugger::send_request(const Checkpoint& c, const Bytes& request) {
  int fd = open((dir_ + "/ck" + std::to_string(c.pid)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, 0);
  bool sent = send_message(fd, request);
  close(fd);
  return sent;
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
