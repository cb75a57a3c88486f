// The native machine's CPU: each guest process a host process of its own (native_process)
// whose threads run the guest's code on the host processor. Its guest memory is one memfd,
// file offset = guest address, which the machine maps whole, so every region's host memory
// is a view into it and the kernel copies messages straight between address spaces.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "native_control.h"

namespace sim {

struct Thread;

// Whether this host runs 32-bit code in a 64-bit process; the reason when it does not.
bool native_machine_available(std::string* why = nullptr);

class NativeProcess {
 public:
  // Starts the host process; throws std::runtime_error when it cannot.
  // Its threads spin spin_rounds rounds of the pause loop before each sleep. A command it has
  // not taken and answered within answer_seconds ends it.
  explicit NativeProcess(uint32_t spin_rounds = 0, double answer_seconds = kAnswerSeconds);
  static constexpr double kAnswerSeconds = 5;
  ~NativeProcess();
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;

  uint8_t* memory() const { return view_; }  // all 4 GiB of guest addresses
  // Maps [start, start + size) of guest memory into the process with rights perms (PROT_*).
  bool map(uint32_t start, uint32_t size, uint32_t perms);
  // Starts t on a host thread of its own (one whose guest thread ended, where there is one),
  // or resumes it where it trapped, with t.regs. False when no mailbox is free or the process
  // has ended (alive() false).
  bool run(Thread& t);
  // The thread, waiting in its mailbox, leaves guest code for good.
  void end(Thread& t);
  // Has the thread post where it is, as a fault of the stop signal.
  void interrupt(const Thread& t);
  // Ends the host process, and every process it started, at once.
  void kill();

  // The thread that posted next among those running here (its registers, and the event's kind,
  // in its mailbox), or null when none has.
  Thread* next_event();
  // While the kernel sleeps, posting threads write a byte to the event pipe (event_fd()).
  void set_kernel_asleep(bool asleep);
  int event_fd() const { return event_fd_; }
  // Readable once the process has ended.
  int pidfd() const { return pidfd_; }
  // Empties the event pipe; false once it has ended, when the process is gone.
  bool drain_event_pipe();
  const native::Mailbox& mailbox(const Thread& t) const;
  // How the process ended, once drain_event_pipe gave false or alive() did: "ended with status N
  // (why)", "killed by signal N", "stopped answering the machine (...)".
  std::string end_status();
  bool alive() const { return alive_; }
  // Kernel calls taken so far: through the gate, and trapped (an int 0x50 of no recorded site).
  uint64_t gate_calls() const { return gate_calls_; }
  uint64_t trapped_calls() const { return trapped_calls_; }

  struct Start;

 private:
  void spawn(Start& s);
  bool send_command(const native::Command& c);
  bool wait_for(pollfd& f);
  void stopped_answering();
  int32_t host_tid(uint32_t box);

  pid_t pid_ = -1;
  int memfd_ = -1, control_fd_ = -1, command_fd_ = -1, event_fd_ = -1, pidfd_ = -1;
  bool own_pid_namespace_ = false;
  std::unordered_map<int32_t, int32_t> outer_tids_;  // the process's thread ids to the machine's
  std::string why_ended_;
  uint8_t* view_ = nullptr;
  native::Control* control_ = nullptr;
  std::vector<Thread*> threads_;  // by mailbox
  double answer_seconds_;
  std::vector<uint32_t> running_;  // mailboxes whose threads run, their next event not taken
  size_t next_look_ = 0;           // where next_event looks first, so that no thread waits behind another
  std::vector<uint32_t> spare_;    // mailboxes with a host thread and no guest thread
  uint32_t next_box_ = 0;          // the mailboxes from here on have no host thread yet
  bool alive_ = true;
  uint64_t gate_calls_ = 0, trapped_calls_ = 0;
};

}  // namespace sim
