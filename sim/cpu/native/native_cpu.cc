/*
 * Drives a host process that runs guest threads, through shared memory, a command socket and an
 * event pipe. The constructor creates and maps two memfds and spawns the process with the same
 * descriptors, so both sides see guest memory and the mailboxes. run copies a thread's registers
 * into its mailbox and then changes the state word; next_event copies them back once the thread
 * has posted, and the mailbox stays out of running_ until the next run. The bookkeeping has no
 * lock, so calls on one object must not overlap.
 */
#include "native_cpu.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "machine.h"

extern char** environ;

namespace sim {

using namespace native;

namespace {

constexpr uint64_t kGuestBytes = 1ull << 32;

void futex_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Reads errno, so call it before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("native process: " + what + ": " + std::strerror(errno));
}

// A descriptor above the ones the process is given, so that no dup2 onto them clobbers another.
int above_given(int fd) {
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 64);
  close(fd);
  if (high < 0) fail("fcntl");
  return high;
}

}  // namespace

NativeProcess::NativeProcess(uint32_t spin_rounds) : threads_(kMailboxes, nullptr) {
  memfd_ = above_given(memfd_create("guest memory", MFD_CLOEXEC));
  control_fd_ = above_given(memfd_create("guest control", MFD_CLOEXEC));
  // The new bytes read as zero, so every mailbox starts as kIdle with host_tid 0.
  if (ftruncate(memfd_, off_t(kGuestBytes)) != 0 || ftruncate(control_fd_, sizeof(Control)) != 0) fail("ftruncate");
  void* v = mmap(nullptr, kGuestBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memfd_, 0);
  if (v == MAP_FAILED) fail("mmap of guest memory");
  view_ = static_cast<uint8_t*>(v);
  void* c = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, control_fd_, 0);
  if (c == MAP_FAILED) fail("mmap of the control block");
  control_ = static_cast<Control*>(c);
  control_->spin_rounds = spin_rounds;
  int commands[2], events[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, commands) != 0) fail("socketpair");
  if (pipe2(events, O_CLOEXEC) != 0) fail("pipe");
  // Only the read end becomes non-blocking, which lets drain_event_pipe stop at EAGAIN once the
  // pipe is empty.
  if (fcntl(events[0], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  commands[1] = above_given(commands[1]);
  events[1] = above_given(events[1]);
  command_fd_ = commands[0];
  event_fd_ = events[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes lack close-on-exec, so the given descriptors survive the exec while the
  // originals close.
  posix_spawn_file_actions_adddup2(&actions, memfd_, kGuestMemoryFd);
  posix_spawn_file_actions_adddup2(&actions, control_fd_, kControlFd);
  posix_spawn_file_actions_adddup2(&actions, commands[1], kCommandFd);
  posix_spawn_file_actions_adddup2(&actions, events[1], kEventFd);
  char path[] = NATIVE_PROCESS_PATH;
  char* argv[] = {path, nullptr};
  int e = posix_spawn(&pid_, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this side's copies closed, the pipe reports its end, and recv in map returns 0, when the
  // process is gone.
  close(commands[1]);
  close(events[1]);
  // posix_spawn returns its error instead of setting errno, which fail() reads.
  if (e != 0) {
    errno = e;
    pid_ = -1;
    fail(std::string("cannot start ") + path);
  }
}

NativeProcess::~NativeProcess() {
  kill();
  if (view_) munmap(view_, kGuestBytes);
  if (control_) munmap(control_, sizeof(Control));
  for (int fd : {memfd_, control_fd_, command_fd_, event_fd_})
    if (fd >= 0) close(fd);
}

bool NativeProcess::map(uint32_t start, uint32_t size, uint32_t perms) {
  if (!alive_) return false;
  Command c{kMap, 0, start, size, perms};
  int32_t answer = -1;
  if (send(command_fd_, &c, sizeof c, MSG_NOSIGNAL) != sizeof c) return false;
  if (recv(command_fd_, &answer, sizeof answer, 0) != sizeof answer) return false;
  return answer == 0;
}

namespace {

// Sets the state a thread waits on, and wakes it if it sleeps.
void hand_over(Mailbox& b, uint32_t state) {
  // The exchange stores the new state, clears kAsleep and returns the old word in one step, so a
  // thread falling asleep meanwhile is not missed. For example, 0x103 (kPosted with kAsleep)
  // becomes 4 (kResume) and causes a wake. Its release half publishes the registers written before
  // it.
  if (b.state.exchange(state, std::memory_order_acq_rel) & kAsleep) futex_wake(b.state);
}

}  // namespace

bool NativeProcess::run(Thread& t) {
  if (!alive_) return false;
  if (t.box >= 0) {
    Mailbox& b = control_->boxes[t.box];
    std::memcpy(b.regs, t.regs, sizeof b.regs);
    running_.push_back(uint32_t(t.box));
    hand_over(b, kResume);
    return true;
  }
  bool fresh = spare_.empty();
  // alive_ stays true here, which is how the caller tells a lack of mailboxes from a dead process.
  if (fresh && next_box_ == kMailboxes) return false;
  uint32_t box = fresh ? next_box_++ : spare_.back();
  if (!fresh) spare_.pop_back();
  Mailbox& b = control_->boxes[box];
  std::memcpy(b.regs, t.regs, sizeof b.regs);
  t.box = int(box);
  threads_[box] = &t;
  running_.push_back(box);
  if (!fresh) {
    hand_over(b, kStarting);  // to its host thread, parked there or on its way
    return true;
  }
  // A plain store is enough, as no host thread waits on a new mailbox yet; it precedes the command
  // so that the new thread finds its registers and state ready.
  b.state.store(kStarting, std::memory_order_release);
  Command c{kStart, box, 0, 0, 0};
  if (send(command_fd_, &c, sizeof c, MSG_NOSIGNAL) == sizeof c) return true;
  alive_ = false;  // the process has ended
  return false;
}

// Does nothing for a thread without a mailbox, so a second call is harmless. The mailbox goes to
// spare_, from which run takes the latest one first.
void NativeProcess::end(Thread& t) {
  if (t.box < 0) return;
  uint32_t box = uint32_t(t.box);
  threads_[box] = nullptr;
  t.box = -1;
  auto it = std::find(running_.begin(), running_.end(), box);
  if (it != running_.end()) running_.erase(it);
  spare_.push_back(box);
  hand_over(control_->boxes[box], kEnd);
}

void NativeProcess::interrupt(const Thread& t) {
  if (!alive_ || t.box < 0) return;
  int32_t tid = control_->boxes[t.box].host_tid;
  // A host_tid of 0 means no thread id has been recorded, so there is nothing to signal.
  if (tid > 0) syscall(SYS_tgkill, pid_, tid, kStopSignal);
}

void NativeProcess::kill() {
  // Passing -1 to kill(2) would signal every process this one may signal.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  end_status();
  alive_ = false;
}

// Blocks until the process ends and reaps it. Only the first call can tell how it ended; later
// ones find pid_ at -1 and return "ended".
std::string NativeProcess::end_status() {
  alive_ = false;
  if (pid_ < 0) return "ended";
  int status = 0;
  pid_t got;
  do got = waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0) return "ended";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

Thread* NativeProcess::next_event() {
  size_t count = running_.size();
  for (size_t k = 0; k < count; ++k) {
    size_t i = (next_look_ + k) % count;
    uint32_t box = running_[i];
    Mailbox& b = control_->boxes[box];
    if ((b.state.load(std::memory_order_acquire) & ~kAsleep) != kPosted) continue;
    // Fills the gap with the last entry and looks there first next time. With running_ {5, 7, 9}
    // and 7 taken at index 1, the list becomes {5, 9} and the next look starts at 9.
    running_[i] = running_.back();
    running_.pop_back();
    next_look_ = i;
    Thread* t = threads_[box];
    std::memcpy(t->regs, b.regs, sizeof t->regs);
    if (b.kind == kGateCall) ++gate_calls_;
    if (b.kind == kKernelCall) ++trapped_calls_;
    return t;
  }
  return nullptr;
}

void NativeProcess::set_kernel_asleep(bool asleep) {
  // The kernel must look at the mailboxes again after setting this and before it polls: a thread
  // that posted earlier may have seen 0 and written no byte.
  control_->kernel_asleep.store(asleep ? 1 : 0, std::memory_order_seq_cst);
}

bool NativeProcess::drain_event_pipe() {
  char bytes[256];
  for (;;) {
    ssize_t n = read(event_fd_, bytes, sizeof bytes);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty but open; a read of 0 bytes means the write end is closed, and gives
    // false.
    return n < 0 && errno == EAGAIN;
  }
}

const Mailbox& NativeProcess::mailbox(const Thread& t) const { return control_->boxes[t.box]; }

// The probe: a page of 32-bit code that loads a register and makes a kernel call, run in a
// native process; the host can run the machine when the call arrives with the register.
bool native_machine_available(std::string* why) {
  // The static runs the probe once, and later calls reuse its answer.
  static const std::string reason = [] {
    try {
      NativeProcess p;
      constexpr uint32_t kCode = 0x10000000, kStack = 0x10001000;
      const uint8_t code[] = {0xB8, 0x23, 0x01, 0, 0, 0xCD, 0x50};  // mov $0x123, %eax; int $0x50
      std::memcpy(p.memory() + kCode, code, sizeof code);
      if (!p.map(kCode, kPage, PROT_READ | PROT_EXEC) || !p.map(kStack, kPage, PROT_READ | PROT_WRITE))
        return std::string("a native process cannot map guest memory below 4 GiB");
      Thread t;
      t.regs[EIP] = kCode;
      t.regs[ESP] = kStack + kPage - 16;
      t.regs[EFLAGS] = 0x202;
      p.set_kernel_asleep(true);  // the probe only sleeps, so the thread's post writes a byte
      if (!p.run(t)) return std::string("a native process does not start threads");
      pollfd f{p.event_fd(), POLLIN, 0};
      if (poll(&f, 1, 5000) != 1) return std::string("32-bit code does not run here (no answer in 5 s)");
      // poll also returns 1 when the pipe merely ended, so this tells a dead process from a posted
      // byte.
      if (!p.drain_event_pipe()) return "32-bit code does not run here (the process " + p.end_status() + ")";
      // next_event must come first: it copies the posted registers into t, where EAX is then
      // checked.
      if (!p.next_event() || p.mailbox(t).kind != kKernelCall || t.regs[EAX] != 0x123)
        return std::string("32-bit code does not run here (no kernel call from it)");
      return std::string();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }();
  if (why) *why = reason;
  return reason.empty();
}

}  // namespace sim
