// One run of the machine for a front-end command: the system booted with its console on this
// process's standard streams, trace lines kept on lines of their own, and at the end every
// report and fault printed and folded into the exit status.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/machine.h"
#include "services/system.h"
#include "services/terminal.h"
#include "tools/block_counts.h"
#include "tools/profile.h"
#include "tools/timeline.h"

namespace sim {

struct SessionOptions {
  std::string who = "arcvol.sh";  // how the machine's lines name the command: "arcvol.sh cat"
  // The system's own lines (the debug serial line, a program's /dev/stderr) kept off the
  // terminal; machine->serial() still has them.
  bool quiet = false;
};

// What a run shows besides its own output.
struct Views {
  std::string timeline;  // the timeline's file (JSON, or a page to view it when it ends in .html); none when empty
  std::string command;   // the command line, as a timeline names its run
  // The profile's folded stacks, none when empty; the top of it on standard error, and beside
  // the stacks their flame graph (.svg) and the instructions of each source line (.lines).
  std::string profile;
  static constexpr const char* kFoldedStacks = "profile.folded";  // in the current directory
  std::string blocks;  // every block run, counted, for ./arcvol.sh coverage; none when empty
};

// Standard output, checked after each write to it: when it could not take what it was given, the
// command ends at once, with one line naming the cause (as cat says it) and status 1, or quietly
// where the reader has gone (a closed pipe, when SIGPIPE is ignored).
void check_stdout(const std::string& who);
// The same, once standard output is known to have failed (errno says why).
[[noreturn]] void stdout_failed(const std::string& who);

class Session {
 public:
  // Boots at once, after before_boot has seen the machine and the boot options; throws what the
  // System throws.
  Session(MachineOptions options, BootOptions boot, SessionOptions session = {}, Views views = {},
          const std::function<void(Session&, BootOptions&)>& before_boot = {});

  // Runs until the machine is idle and returns the exit status: the program's own code (of its
  // last exit call), or 1 when a process faulted, the budget ran out or something was left
  // behind that nobody meant to keep.
  int run_to_end(Process* program);

  SessionOptions options;
  Terminal terminal;
  std::unique_ptr<Machine> machine;
  Views views;
  std::unique_ptr<TimelineClock> clock;
  std::unique_ptr<Timeline> timeline;
  std::unique_ptr<Profile> profile;
  std::unique_ptr<BlockCounts> blocks;
  std::unique_ptr<System> system;

 private:
  bool show_views();  // false when a file could not be written
};

}  // namespace sim
