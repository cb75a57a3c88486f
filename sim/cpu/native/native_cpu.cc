#include "native_cpu.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kernel/machine.h"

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

// What the child of clone does before it runs the native process: it shares the machine's
// memory until then (CLONE_VM | CLONE_VFORK), so it makes system calls only, and leaves what
// failed in `failed` for the machine.
struct NativeProcess::Start {
  int program = -1;              // the native process's executable, opened
  int given[4] = {};             // onto kGuestMemoryFd .. kEventFd
  int null = -1;                 // /dev/null, onto 0, 1 and 2: the machine relays guest output
  bool own_namespaces = false;   // new user, mount, network and IPC namespaces (PID ns from clone)
  bool as_nobody = false;        // root's processes run as "nobody", where the thread limit holds
  uid_t uid = 0;                 // the machine's user and group, which the child's namespace
  gid_t gid = 0;                 // maps its root to (inside it, its own are not mapped yet)
  const char* failed = nullptr;  // the step that failed, with errno in error
  int error = 0;
};

namespace {

constexpr uid_t kNobody = 65534;

bool write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool whole = write(fd, text, strlen(text)) == ssize_t(strlen(text));
  close(fd);
  return whole;
}

// "0 ID 1": the namespace's root is id outside. No snprintf: the child may not take locks.
const char* id_map(char (&out)[32], unsigned id) {
  char digits[16];
  int n = 0;
  do digits[n++] = char('0' + id % 10);
  while ((id /= 10) != 0);
  int at = 0;
  out[at++] = '0', out[at++] = ' ';
  while (n > 0) out[at++] = digits[--n];
  out[at++] = ' ', out[at++] = '1', out[at] = 0;
  return out;
}

int start_native_process(void* arg) {
  auto& s = *static_cast<NativeProcess::Start*>(arg);
  auto fail = [&](const char* step) {
    s.failed = step;
    s.error = errno;
    _exit(native::kCannotStart);
  };
  if (s.own_namespaces) {
    // Root's process leaves root behind first; either way it is root in a user namespace of
    // its own, mapped to the one user it is outside, and it takes the other namespaces there.
    uid_t uid = s.uid;
    gid_t gid = s.gid;
    if (s.as_nobody) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        fail("becoming nobody");
      // A process that changed its user is not dumpable, and then its /proc files are root's.
      if (prctl(PR_SET_DUMPABLE, 1) != 0) fail("becoming nobody");
      uid = gid = kNobody;
      if (unshare(CLONE_NEWUSER) != 0) fail("a user namespace");
    }
    char map[32];
    if (!write_file("/proc/self/uid_map", id_map(map, uid))) fail("the user map");
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/gid_map", id_map(map, gid)))
      fail("the group map");
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC) != 0) fail("namespaces");
  }
  for (int i = 0; i < 4; ++i)
    if (dup2(s.given[i], kGuestMemoryFd + i) < 0) fail("dup2");
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(s.null, fd) < 0) fail("dup2");
  // Every other descriptor of the machine's goes; the program's own closes at its exec.
  if (syscall(SYS_close_range, kEventFd + 1, s.program - 1, 0) != 0 ||
      syscall(SYS_close_range, s.program + 1, ~0u, 0) != 0)
    fail("close_range");
  if (setpgid(0, 0) != 0) fail("setpgid");
  char name[] = "native_process", own[] = "--own-namespaces";
  char* argv[] = {name, s.own_namespaces ? own : nullptr, nullptr};
  char* no_environment[] = {nullptr};
  syscall(SYS_execveat, s.program, "", argv, no_environment, AT_EMPTY_PATH);
  fail("exec");
  return 0;
}

// Runs work on a thread of this process that lives as long as the process, and waits for it. A
// native process is killed when the thread that started it ends (its death signal follows that
// thread, not the machine's process), and a machine may be made on one thread and run on another,
// as the host mount runs it: its processes are all started here.
void on_lasting_thread(const std::function<void()>& work) {
  struct Lasting {
    std::mutex mu;
    std::condition_variable cv;
    const std::function<void()>* next = nullptr;
  };
  static std::mutex turn;
  // Never destroyed: its thread waits on it until the process ends. A child forked since has
  // neither that thread nor a sound copy of what waits for it, and makes its own.
  static Lasting* t = nullptr;
  static pid_t made_in = 0;
  std::lock_guard<std::mutex> one_at_a_time(turn);
  if (made_in != getpid()) {
    made_in = getpid();
    t = new Lasting;
    std::thread([l = t] {
      std::unique_lock<std::mutex> hold(l->mu);
      for (;;) {
        l->cv.wait(hold, [l] { return l->next != nullptr; });
        (*l->next)();
        l->next = nullptr;
        l->cv.notify_all();
      }
    }).detach();
  }
  std::unique_lock<std::mutex> hold(t->mu);
  t->next = &work;
  t->cv.notify_all();
  t->cv.wait(hold, [] { return t->next == nullptr; });
}

// Why guest processes share the host's namespaces here, said once per machine.
void say_once_why_shared(const std::string& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  fprintf(stderr,
          "native machine: guest processes run without namespaces of their own here (%s); the system-call "
          "filter still confines them\n",
          why.c_str());
}

}  // namespace

NativeProcess::NativeProcess(uint32_t spin_rounds, double answer_seconds)
    : threads_(kMailboxes, nullptr), answer_seconds_(answer_seconds) {
  memfd_ = above_given(memfd_create("guest memory", MFD_CLOEXEC));
  control_fd_ = above_given(memfd_create("guest control", MFD_CLOEXEC));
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
  if (fcntl(events[0], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  commands[1] = above_given(commands[1]);
  events[1] = above_given(events[1]);
  command_fd_ = commands[0];
  event_fd_ = events[0];
  Start s;
  s.program = open(NATIVE_PROCESS_PATH, O_RDONLY | O_CLOEXEC);
  if (s.program < 0) fail("cannot open " NATIVE_PROCESS_PATH);
  s.program = above_given(s.program);
  s.null = above_given(open("/dev/null", O_RDWR | O_CLOEXEC));
  s.given[0] = memfd_, s.given[1] = control_fd_, s.given[2] = commands[1], s.given[3] = events[1];
  static std::atomic<bool> namespaces_refused{false};
  s.own_namespaces = !namespaces_refused;
  s.as_nobody = geteuid() == 0;
  s.uid = getuid();
  s.gid = getgid();
  spawn(s);
  if (pid_ < 0 && s.own_namespaces) {
    namespaces_refused = true;
    say_once_why_shared(std::string(s.failed ? s.failed : "clone") + ": " + std::strerror(s.error));
    s.own_namespaces = s.as_nobody = false;
    s.failed = nullptr;
    spawn(s);
  }
  own_pid_namespace_ = s.own_namespaces;
  close(s.program);
  close(s.null);
  close(commands[1]);
  close(events[1]);
  if (pid_ < 0) {
    errno = s.error;
    fail(std::string("cannot start " NATIVE_PROCESS_PATH " (") + (s.failed ? s.failed : "clone") + ")");
  }
  pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) fail("pidfd_open");
}

// Runs the child of s, in a PID namespace of its own where s asks for namespaces; pid_ stays
// -1 when it did not get as far as its exec.
void NativeProcess::spawn(Start& s) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) fail("mmap of a stack");
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  if (s.own_namespaces) flags |= CLONE_NEWPID | (s.as_nobody ? 0 : CLONE_NEWUSER);
  pid_t pid = -1;
  on_lasting_thread([&] {
    pid = clone(start_native_process, static_cast<char*>(stack) + kStack, flags, &s);
    if (pid < 0) s.error = errno;
  });
  munmap(stack, kStack);
  if (pid < 0) return;
  if (s.failed) {  // it ended before its exec
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  pid_ = pid;
}

NativeProcess::~NativeProcess() {
  kill();
  if (view_) munmap(view_, kGuestBytes);
  if (control_) munmap(control_, sizeof(Control));
  for (int fd : {memfd_, control_fd_, command_fd_, event_fd_, pidfd_})
    if (fd >= 0) close(fd);
}

// A process that does not take or answer a command within answer_seconds_ has stopped
// serving the machine (its guest broke its agent): it is ended, and says so in end_status.
bool NativeProcess::map(uint32_t start, uint32_t size, uint32_t perms) {
  if (!alive_) return false;
  Command c{kMap, 0, start, size, perms};
  int32_t answer = -1;
  if (!send_command(c)) return false;
  pollfd f{command_fd_, POLLIN, 0};
  if (!wait_for(f) || recv(command_fd_, &answer, sizeof answer, MSG_DONTWAIT) != sizeof answer) {
    stopped_answering();
    return false;
  }
  return answer == 0;
}

bool NativeProcess::send_command(const Command& c) {
  pollfd f{command_fd_, POLLOUT, 0};
  if (wait_for(f) && send(command_fd_, &c, sizeof c, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof c) return true;
  stopped_answering();
  return false;
}

// Polls f until it is ready, the process ends, or answer_seconds_ pass.
bool NativeProcess::wait_for(pollfd& f) {
  pollfd fds[2] = {f, {pidfd_, POLLIN, 0}};
  int timeout = int(answer_seconds_ * 1000);
  for (;;) {
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (fds[0].revents & f.events) && !fds[1].revents;
  }
}

// Where the process has ended instead, its end says why.
void NativeProcess::stopped_answering() {
  if (!alive_) return;
  pollfd ended{pidfd_, POLLIN, 0};
  if (poll(&ended, 1, 0) == 1) {
    alive_ = false;
    return;
  }
  char buf[96];
  snprintf(buf, sizeof buf, "stopped answering the machine (no answer to a command in %g s)", answer_seconds_);
  why_ended_ = buf;
  kill();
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
  if (t.cpu_slot >= 0) {
    Mailbox& b = control_->boxes[t.cpu_slot];
    std::memcpy(b.regs, t.regs, sizeof b.regs);
    running_.push_back(uint32_t(t.cpu_slot));
    hand_over(b, kResume);
    return true;
  }
  bool fresh = spare_.empty();
  if (fresh && next_box_ == kMailboxes) return false;
  uint32_t box = fresh ? next_box_++ : spare_.back();
  if (!fresh) spare_.pop_back();
  Mailbox& b = control_->boxes[box];
  std::memcpy(b.regs, t.regs, sizeof b.regs);
  t.cpu_slot = int(box);
  threads_[box] = &t;
  running_.push_back(box);
  if (!fresh) {
    hand_over(b, kStarting);  // to its host thread, parked there or on its way
    return true;
  }
  b.state.store(kStarting, std::memory_order_release);
  Command c{kStart, box, 0, 0, 0};
  return send_command(c);
}

void NativeProcess::end(Thread& t) {
  if (t.cpu_slot < 0) return;
  uint32_t box = uint32_t(t.cpu_slot);
  threads_[box] = nullptr;
  t.cpu_slot = -1;
  auto it = std::find(running_.begin(), running_.end(), box);
  if (it != running_.end()) running_.erase(it);
  spare_.push_back(box);
  hand_over(control_->boxes[box], kEnd);
}

void NativeProcess::interrupt(const Thread& t) {
  if (!alive_ || t.cpu_slot < 0) return;
  int32_t tid = host_tid(uint32_t(t.cpu_slot));
  if (tid > 0) syscall(SYS_tgkill, pid_, tid, kStopSignal);
}

// The thread of a mailbox as the machine names it. In a PID namespace of its own the process
// knows its threads by other numbers, which its tasks' status files pair with the machine's.
int32_t NativeProcess::host_tid(uint32_t box) {
  int32_t inner = control_->boxes[box].host_tid;
  if (!own_pid_namespace_ || inner <= 0) return inner;
  auto known = outer_tids_.find(inner);
  if (known != outer_tids_.end()) return known->second;
  std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (const auto& task :
       std::filesystem::directory_iterator(tasks, std::filesystem::directory_options::skip_permission_denied)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      int outer = 0, in_namespace = 0;
      if (sscanf(line.c_str(), "NSpid: %d %d", &outer, &in_namespace) == 2) outer_tids_[in_namespace] = outer;
    }
  }
  known = outer_tids_.find(inner);
  return known == outer_tids_.end() ? 0 : known->second;
}

// The process and everything it started: its process group, and with its own PID namespace
// every process in it.
void NativeProcess::kill() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  end_status();
  alive_ = false;
}

std::string NativeProcess::end_status() {
  alive_ = false;
  if (pid_ < 0) return why_ended_.empty() ? "ended" : why_ended_;
  // Its end comes soon after its event pipe closed; one that lingers is ended.
  pollfd f{pidfd_, POLLIN, 0};
  while (poll(&f, 1, 1000) < 0 && errno == EINTR) {
  }
  if (!f.revents) ::kill(-pid_, SIGKILL), ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do got = waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (!why_ended_.empty()) return why_ended_;
  if (got < 0) return "ended";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  std::string text = "ended with status " + std::to_string(WEXITSTATUS(status));
  if (const char* why = exit_status_text(WEXITSTATUS(status))) text += std::string(" (") + why + ")";
  return text;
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

const Mailbox& NativeProcess::mailbox(const Thread& t) const { return control_->boxes[t.cpu_slot]; }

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
