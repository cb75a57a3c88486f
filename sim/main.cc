// The machine's front end, run by arcvol.sh for its commands: boots the system and runs a
// program on it, or reads an archive through arcvol.
//
//   arcvol.sh run [OPTIONS] [--disk FILE] PROGRAM.elf   a program; its console is this terminal
//   arcvol.sh cat [OPTIONS] ARCHIVE [MEMBER...]          members printed by arccat through arcvol
//   arcvol.sh ls [OPTIONS] [--index] ARCHIVE             the members as tar -tv lists them; --index:
//                                                        the index arcvol builds of ARCHIVE
//   arcvol.sh mount [OPTIONS] ARCHIVE DIR                ARCHIVE served at DIR through FUSE
//   machine check-native                                 whether this host runs the native machine
//   OPTIONS: --trace, --verbose, --seed N, --budget INSTRUCTIONS, --memory BYTES, --arcvol IMAGE,
//            --timeline FILE, --profile, --machine emulated|native,
//            --time-limit SECONDS (native; 0 for none)
//   cat, ls and mount run on the native machine where this host runs it (else on the emulated
//   one, said in one line), unless --machine or an option only the emulated one has says otherwise;
//   run stays on the emulated machine unless --machine native asks.
//   run and cat: --gdb[=PORT] [--gdb-process NAME|PID]  gdb's remote protocol on 127.0.0.1:PORT
//                (a free port when none or 0) for one process (the program, by default),
//                stopped before its first instruction
//
// The system boots with the VFS server, the devices at /dev and arcvol (from the sysroot the
// machine was built with, or --arcvol IMAGE). run shows the debug serial line on standard
// error; cat, ls and mount print what was asked for on standard output and their errors on
// standard error, one line each, and show the system's own lines only with --verbose or
// --trace. run has an instruction budget of 4 G unless --budget gives one; cat, ls and mount
// have none unless --budget gives one. The exit status is the program's own, or 1 when the
// machine stopped a process, ran out of budget or found something left behind, or when the
// archive or a member could not be read; 2 for a command line it does not take.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "front/commands.h"
#include "front/front_door.h"
#include "front/host_mount.h"
#include "kernel/cpu.h"
#include "tools/debugger.h"

namespace {

using sim::Command;

int usage() {
  fprintf(stderr,
          "usage: arcvol.sh run [OPTIONS] [--disk FILE] PROGRAM.elf\n"
          "       arcvol.sh cat [OPTIONS] ARCHIVE [MEMBER...]\n"
          "       arcvol.sh ls [OPTIONS] [--index] ARCHIVE\n"
          "       arcvol.sh mount [OPTIONS] ARCHIVE DIR\n"
          "       machine check-native\n"
          "OPTIONS: --trace --verbose --seed N --budget INSTRUCTIONS --memory BYTES[K|M|G] --arcvol IMAGE\n"
          "         --timeline FILE --profile --machine emulated|native --time-limit SECONDS\n"
          "run and cat: --gdb[=PORT] [--gdb-process NAME|PID]\n");
  return 2;
}

// An option that asks for what a CPU that can do `can` cannot: its name, or null.
const char* unmet_option(const Command& c, const sim::CpuCapabilities& can) {
  return c.machine.seed && !can.counts_instructions   ? "--seed (replayable preemption)"
         : c.budget_given && !can.counts_instructions ? "--budget (a budget in guest instructions)"
         : c.gdb && !(can.counts_instructions && can.preempts_anywhere && can.watches)
             ? "--gdb (the debugger and its replays)"
         : c.views.profile && !can.records_blocks ? "--profile (guest instructions per function)"
                                                  : nullptr;
}

// Said in one line when a machine is asked for with an option its CPU cannot serve.
bool needs_emulated(const Command& c) {
  const char* what = unmet_option(c, sim::capabilities_of(c.machine.cpu));
  if (what) fprintf(stderr, "%s: %s needs the emulated machine (--machine emulated)\n", c.front.command.c_str(), what);
  return what != nullptr;
}

// cat, ls and mount run on the native machine unless a machine is named, an option asks for the
// emulated one, or this host cannot run the native one (said in one line); run and the soak
// stay on the emulated one, whose runs replay.
void choose_machine(Command& c) {
  if (c.machine_given || c.verb == "run" || unmet_option(c, sim::capabilities_of(sim::Cpu::native))) return;
  std::string why;
  if (sim::cpu_available(sim::Cpu::native, &why)) c.machine.cpu = sim::Cpu::native;
  else fprintf(stderr, "%s: on the emulated machine: %s\n", c.front.command.c_str(), why.c_str());
}

// The real time a run on the native machine may take unless --time-limit says otherwise: far
// more than any archive here needs, and a bound on a guest that never ends.
constexpr double kDefaultTimeLimit = 600;

bool parse(int argc, char** argv, Command& c) {
  if (argc < 2) return false;
  c.verb = argv[1];
  c.boot.arcvol = std::string(SYSROOT_DIR) + "/bin/arcvol";
  c.machine.time_limit = kDefaultTimeLimit;
  // Reading an archive of millions of members takes a long run; only a budget asked for ends it.
  if (c.verb != "run") c.machine.instruction_budget = std::numeric_limits<uint64_t>::max();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--trace") c.machine.trace = true;
    else if (a == "--verbose") c.front.verbose = true;
    else if (a == "--seed" && has_value) c.machine.seed = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--budget" && has_value) {
      c.machine.instruction_budget = std::strtoull(argv[++i], nullptr, 0);
      c.budget_given = true;
    } else if (a == "--machine" && has_value) {
      std::string kind = argv[++i];
      if (kind == "native") c.machine.cpu = sim::Cpu::native;
      else if (kind != "emulated") return false;
      c.machine_given = true;
    } else if (a == "--time-limit" && has_value) c.machine.time_limit = std::strtod(argv[++i], nullptr);
    else if (a == "--memory" && has_value && c.verb != "run") {
      if (!sim::parse_memory(argv[++i], c.front.memory)) {
        fprintf(stderr, "arcvol.sh %s: --memory takes bytes, or K, M or G of them: --memory 512M\n", c.verb.c_str());
        return false;
      }
    } else if (a == "--arcvol" && has_value) c.boot.arcvol = argv[++i];
    else if (a == "--timeline" && has_value) c.views.timeline = argv[++i];
    else if (a == "--profile") c.views.profile = true;
    else if (a == "--index" && c.verb == "ls") c.index = true;
    else if (a == "--disk" && has_value && c.verb == "run") c.boot.disks.push_back(argv[++i]);
    else if (a == "--gdb" || a.rfind("--gdb=", 0) == 0) {
      c.gdb = sim::DebugOptions{a == "--gdb" ? 0 : std::atoi(a.c_str() + 6), ""};
      if (c.gdb->port < 0 || c.gdb->port > 65535) return false;
    } else if (a == "--gdb-process" && has_value) c.gdb_process = argv[++i];
    else if (a.empty() || a[0] == '-') return false;
    else c.operands.push_back(a);
  }
  c.front.command = "arcvol.sh " + c.verb;
  c.front.trace = c.machine.trace;
  if (!c.operands.empty()) c.front.archive = c.operands[0];
  if (c.gdb) {
    if (c.verb != "run" && c.verb != "cat") return false;
    // Exact positions for stepping and for replays.
    c.machine.preempt_anywhere = true;
    std::string program = c.verb == "run" && !c.operands.empty() ? c.operands[0] : "arccat";
    program = program.substr(program.find_last_of('/') + 1);
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".elf") == 0) program.resize(program.size() - 4);
    c.gdb->process = c.gdb_process.empty() ? program : c.gdb_process;
  }
  if (c.verb == "run") return c.operands.size() == 1;
  if (c.verb == "cat") return !c.operands.empty();
  if (c.verb == "ls") return c.operands.size() == 1;
  if (c.verb == "mount") return c.operands.size() == 2;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "check-native") {
    std::string why;
    if (sim::cpu_available(sim::Cpu::native, &why)) return 0;
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Command c;
  std::unique_ptr<sim::Debugger> debugger;
  if (!parse(argc, argv, c)) return usage();
  choose_machine(c);
  if (needs_emulated(c)) return 2;
  if (c.front.memory > sim::kHeapWindowBytes) {
    fprintf(stderr, "%s: --memory of %llu MiB would outgrow the guest's heap window of %llu MiB\n",
            c.front.command.c_str(), (unsigned long long)(c.front.memory >> 20),
            (unsigned long long)(sim::kHeapWindowBytes >> 20));
    return 2;
  }
  try {
    if (c.gdb) c.debugger = (debugger = sim::Debugger::start(*c.gdb)).get();
    if (c.verb == "run") return debugger ? debugger->finish(sim::run_program(c)) : sim::run_program(c);
    if (std::string problem = sim::archive_problem(c.front); !problem.empty()) {
      fprintf(stderr, "%s\n", problem.c_str());
      return debugger ? debugger->finish(1) : 1;
    }
    if (c.verb == "cat") return debugger ? debugger->finish(sim::cat(c)) : sim::cat(c);
    if (c.verb == "mount") return sim::serve_host_mount(c.machine, c.boot, c.views, c.front, c.operands[1]);
    return sim::ls(c);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", c.front.command.c_str(), e.what());
    return debugger ? debugger->finish(1) : 1;
  }
}
