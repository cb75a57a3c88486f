// One guest process debugged with gdb over the remote serial protocol, forwards and backwards.
//
// The machine counts every instruction the chosen process executes: its position. With exact
// preemption a run is a pure function of its inputs, so an earlier position is reached again by
// running a copy of the machine from before it. The copies are checkpoints: now and then the
// machine process forks, and the child waits, a frozen copy-on-write image of memory,
// registers, kernel and services alike, until it is asked to run on to a position. What a replay
// must be given, since it came from outside, is logged: the console's input (fed to the replay
// again), how much output was shown (held back in the replay), and every pause of the chosen
// process while the others ran on (held again, for as many slices).
//
// The process the front door started waits for the session's end and exits with its status, so
// that the live machine may move from one process to another. Checkpoints listen on FIFOs in a
// directory of the session's own; that process removes them all at the end.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/machine.h"
#include "machine/memory.h"
#include "services/devices.h"

namespace sim {

struct Terminal;

struct DebugOptions {
  int port = 0;         // 0: a free one
  std::string process;  // a pid, or an image's file name without ".elf"
};

class Debugger : public RunControl, Watcher {
 public:
  // Listens on 127.0.0.1, says where on standard error, and forks. The parent waits for the
  // session to end and exits with its status; the child returns the debugger. Throws
  // std::runtime_error when there is no socket to listen on.
  static std::unique_ptr<Debugger> start(const DebugOptions& options);
  ~Debugger() override;

  // Before the machine boots: the terminal's output is counted (and held back in replays), and
  // console input from the host, which a fork cannot take back, logged (and fed again in replays).
  void attach(Machine& m, Terminal& terminal, DeviceDriver::Console* host_console);
  // The run is over: gdb hears of it, and the waiting parent gets the status, which is returned.
  int finish(int status);

  void process_started(Process& p) override;
  bool holds(const Thread& t) const override;
  void between_slices() override;
  bool wait_when_idle() override;

 private:
  enum class Mode { live, replay, scan, detached };
  struct Pause {
    uint64_t pos = 0;
    uint64_t resumed_at = 0;  // the tick the process was let go at
    int stepping = 0;         // the thread let go alone, for a step
  };
  struct Watch {
    uint32_t addr = 0, len = 0;
    char type = '2';     // as in Z2, Z3, Z4: write, read, access
    uintptr_t hook = 0;  // the CPU's watch
  };
  struct Checkpoint {
    int pid = 0;
    uint64_t pos = 0;
  };
  struct Hit {
    uint64_t pos = 0;
    std::string why;  // the stop reply's reason, "swbreak:;" or "watch:ADDR;"
  };
  struct Stop {
    int tid = 0;
    int signal = 5;
    std::string why;
  };

  explicit Debugger(DebugOptions options) : options_(std::move(options)) {}

  // What the CPU tells of the chosen process.
  bool before_instruction(uint32_t address) override;
  void before_access(uint32_t address, uint32_t size, bool write) override;
  bool stop_live(uint32_t address, int tid, uint64_t n);
  void note_hit(uint32_t address, int tid, uint64_t n);

  // Stops and resumes.
  void await_input();
  int waiting_thread() const;
  void after_stop();
  void note_fault();
  void follow_history(bool idle);
  void resume(bool step, int tid);
  void reverse(bool step, int tid);
  void go_to(uint64_t target, const std::string& why);
  void arrive();
  [[noreturn]] void end_scan();

  // Checkpoints and the requests a live machine sends them (debugger.cc).
  bool take_checkpoint();
  void checkpoint_loop(int ready_fd);
  void load_request(const Bytes& request);
  Bytes request(int kind, uint64_t target, int scan_tid, const std::string& why, const std::string& reply_to) const;
  bool send_request(const Checkpoint& c, const Bytes& request);
  size_t scan_back(size_t end, uint64_t now, int tid, std::optional<Hit>& hit);
  void drop_checkpoints_after(size_t keep);
  void reset_history();

  // The remote serial protocol (gdb_stub.cc).
  bool accept_gdb(bool block);
  void serve(bool block);
  void packet(const std::string& p);
  void send(const std::string& data);
  std::string stop_reply() const;
  std::string registers(int tid) const;
  std::vector<int> listed_threads() const;
  std::string thread_list() const;
  std::string query(const std::string& p);
  void set_breakpoint(const std::string& p, bool insert);
  void add_watch_hook(Watch& w);
  Thread* thread(int tid) const;

  DebugOptions options_;
  Machine* machine_ = nullptr;
  Terminal* terminal_ = nullptr;
  Process* proc_ = nullptr;
  int listen_fd_ = -1, conn_fd_ = -1, status_fd_ = -1;
  std::string dir_;
  Mode mode_ = Mode::live;

  uint64_t pos_ = 0;   // instructions of the chosen process executed
  uint64_t tick_ = 0;  // turns of the run loop
  uint32_t last_eip_ = 0;
  static constexpr size_t kRing = 1 << 14;
  std::vector<int> ring_ = std::vector<int>(kRing);  // the thread of each recent position
  uint64_t ring_from_ = 0;                           // positions this process saw executed

  bool paused_ = false, just_stopped_ = false, owe_stop_reply_ = false, interrupt_ = false, fault_seen_ = false;
  std::optional<uint64_t> stop_at_;
  uint64_t resumed_pos_ = UINT64_MAX;
  int resumed_tid_ = 0, step_tid_ = 0;
  int stepping_ = 0;  // while it can run, the process's other threads wait
  uint64_t step_from_ = 0;
  std::string pending_why_;  // an access seen, reported before the next instruction
  Stop stop_;
  int64_t paused_since_ms_ = 0;

  std::vector<Pause> pauses_;
  size_t next_pause_ = 0;  // in a replay, the first pause still to hold
  std::vector<Checkpoint> checkpoints_;
  uint64_t last_checkpoint_pos_ = 0, interval_ = 50000;
  std::vector<Bytes> input_log_;
  size_t input_next_ = 0;

  uint64_t target_ = 0;  // replay: where to arrive; scan: where to end
  int scan_tid_ = 0;     // scan: that thread's instructions; 0: breakpoints and watchpoints
  std::optional<Hit> last_hit_;
  std::string reply_path_, arrival_why_;

  bool noack_ = false;
  std::set<uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  int g_tid_ = 0, c_tid_ = 0;
  std::string inbuf_;
};

}  // namespace sim
