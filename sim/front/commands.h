// The front end's commands, each run on a booted system: a program (run), the members of an
// archive printed by arccat (cat), the members as tar -tv lists them or the index arcvol builds
// (ls); mount is host_mount.h's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "front_door.h"
#include "kernel/machine.h"
#include "session.h"
#include "tools/debugger.h"

namespace sim {

// A command line as the front end took it.
struct Command {
  std::string verb;
  MachineOptions machine;
  BootOptions boot;
  FrontDoor front;
  Views views;
  std::vector<std::string> operands;
  bool budget_given = false;
  bool machine_given = false;
  bool index = false;  // ls --index
  std::optional<DebugOptions> gdb;
  std::string gdb_process;
  Debugger* debugger = nullptr;  // under --gdb, once it has started
};

int run_program(Command& c);
int cat(Command& c);
int ls(Command& c);

}  // namespace sim
