// The machine's front end, run by arcvol.sh for its commands: boots the system and runs a
// program on it, or reads an archive through arcvol.
//
//   arcvol.sh run [OPTIONS] [--disk FILE] PROGRAM.elf   a program; its console is this terminal
//   arcvol.sh cat [OPTIONS] ARCHIVE [MEMBER...]          members printed by arccat through arcvol
//   arcvol.sh ls [OPTIONS] [--index] ARCHIVE             the members as tar -tv lists them; --index:
//                                                        the index arcvol builds of ARCHIVE
//   arcvol.sh mount [OPTIONS] [--nonempty] ARCHIVE DIR   ARCHIVE served at DIR through FUSE
//   machine check-native                                 whether this host runs the native machine
//   VERB --help (-h): the verb's usage and its own options on standard output, status 0.
//   Each verb's options are in kOptions below; --NAME=VALUE is --NAME VALUE, and -- ends them.
//   cat, ls and mount run on the native machine where this host runs it (else on the emulated
//   one, said in one line), unless --machine or an option only the emulated one has says otherwise;
//   run stays on the emulated machine unless --machine native asks.
//
// The system boots with the VFS server, the devices at /dev and arcvol (from the sysroot the
// machine was built with, or --arcvol IMAGE). run shows the debug serial line on standard
// error; cat, ls and mount print what was asked for on standard output and their errors on
// standard error, one line each, and show the system's own lines only with --verbose or
// --trace. run has an instruction budget of 4 G unless --budget gives one; cat, ls and mount
// have none unless --budget gives one. The exit status is the program's own, or 1 when the
// machine stopped a process, ran out of budget or found something left behind, when the
// archive or a member could not be read, or when standard output could not take what was
// written to it; 2 for a command line it does not take: an unknown option or a bad value is
// named in one line, the verb's usage line after it.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

enum Verb : unsigned { kRun = 1, kCat = 2, kLs = 4, kMount = 8, kArchive = kCat | kLs | kMount, kAll = 15 };

struct VerbSpec {
  const char* name;
  Verb verb;
  const char* operands;  // as the usage line shows them
  const char* what;      // one line of what it does
};

const VerbSpec kVerbs[] = {
    {"run", kRun, "[OPTIONS] [PROGRAM.elf]",
     "Boot the system and run PROGRAM (arcvol.sh's default: hello); its console is this terminal."},
    {"cat", kCat, "[OPTIONS] ARCHIVE [MEMBER...]",
     "Print members of the tar ARCHIVE, read through arcvol (every file, in archive order, when none is named)."},
    {"ls", kLs, "[OPTIONS] ARCHIVE", "List the members of the tar ARCHIVE as tar -tv does, while arcvol indexes it."},
    {"mount", kMount, "[OPTIONS] ARCHIVE DIR",
     "Serve the tar ARCHIVE at the empty directory DIR through FUSE until fusermount3 -u DIR, Ctrl-C or SIGTERM."},
};

struct OptionSpec {
  const char* name;
  const char* value;  // what it takes, as the help shows it; null for none
  unsigned verbs;
  const char* help;
};

const OptionSpec kOptions[] = {
    {"--index", nullptr, kLs, "list arcvol's own index instead: offset, size, type, name"},
    {"--nonempty", nullptr, kMount, "mount at DIR though it is not empty, or is a mount point"},
    {"--disk", "FILE", kRun, "serve FILE, read-only, as /dev/disk0 (given again: disk1, ...)"},
    {"--memory", "SIZE", kArchive, "the driver's heap, 64K to 1792M, e.g. 512M (default: sized from the archive)"},
    {"--no-cache", nullptr, kArchive,
     "a compressed ARCHIVE: take no seek points or headers from the cache, and keep none"},
    {"--verbose", nullptr, kArchive, "show the system's own lines on standard error"},
    {"--trace", nullptr, kAll, "every kernel call and message on standard error"},
    {"--machine", "emulated|native", kAll, "cat, ls, mount: native where the host runs it; run: emulated"},
    {"--budget", "INSTRUCTIONS", kAll, "stop after that many guest instructions (emulated; run: 4 G, else none)"},
    {"--time-limit", "SECONDS", kAll, "stop after that much real time, native (600; 0: none)"},
    {"--seed", "N", kAll, "preempt at points drawn from the seed N (emulated)"},
    {"--arcvol", "IMAGE", kAll, "the driver's image instead of the sysroot's"},
    {"--timeline", "FILE", kAll, "the run as a timeline Perfetto reads, in FILE; FILE.html: a page to view it offline"},
    {"--profile", "[=FILE]", kAll,
     "instructions per function (emulated); every call stack in FILE (./profile.folded), a flame graph and "
     "the source lines beside it"},
    {"--blocks", "FILE", kAll, "every guest block run, counted, in FILE (emulated), as ./arcvol.sh coverage reads it"},
    {"--gdb", "[=PORT]", kRun | kCat, "wait for gdb on 127.0.0.1:PORT (0 or none: a free one)"},
    {"--gdb-process", "NAME|PID", kRun | kCat, "the process gdb debugs (the program; cat: arccat)"},
};

const VerbSpec* find_verb(const std::string& name) {
  for (const VerbSpec& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}

const OptionSpec* find_option(const std::string& name) {
  for (const OptionSpec& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

std::string verbs_of(unsigned verbs) {
  std::string out;
  int left = __builtin_popcount(verbs);
  for (const VerbSpec& v : kVerbs) {
    if (!(verbs & v.verb)) continue;
    out += v.name;
    --left;
    out += left > 1 ? ", " : left == 1 ? " and " : "";
  }
  return out;
}

std::string usage_line(const VerbSpec& v) {
  return std::string("usage: arcvol.sh ") + v.name + " " + v.operands + " (arcvol.sh " + v.name +
         " --help lists the options)";
}

void help(const VerbSpec& v) {
  printf("usage: arcvol.sh %s %s\n%s\n\nOptions:\n", v.name, v.operands, v.what);
  for (const OptionSpec& o : kOptions) {
    if (!(o.verbs & v.verb)) continue;
    std::string left = o.name;
    if (o.value) left += std::string(o.value[0] == '[' ? "" : " ") + o.value;
    printf("  %-27s %s\n", left.c_str(), o.help);
  }
  printf("  %-27s %s\n", "-h, --help", "this help");
  printf(
      "\nExit status: 0; 1 when something could not be read, written or run (one line on standard error\n"
      "says why); 2 for a command line it does not take.%s\n",
      v.verb == kRun ? " A program's own status otherwise." : "");
}

// A command line not taken: the reason in one line, the verb's usage after it; status 2.
struct Refused {
  std::string why;
};

bool whole_number(const std::string& text, uint64_t& n) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The real time a run on the native machine may take unless --time-limit says otherwise: far
// more than any archive here needs, and a bound on a guest that never ends.
constexpr double kDefaultTimeLimit = 600;
// The least heap --memory may give: the run of pages the driver's heap asks for at a time.
constexpr uint64_t kLeastMemory = 64 << 10;

// Takes the value VALUE of option o for c; throws Refused for a bad one, naming its bound.
void take_value(Command& c, const OptionSpec& o, const std::string& value) {
  std::string name = o.name;
  auto bad = [&](const std::string& bound) { throw Refused{name + " takes " + bound + ", not '" + value + "'"}; };
  uint64_t n = 0;
  if (name == "--budget") {
    if (!whole_number(value, n) || n == 0) bad("a whole number of guest instructions, 1 or more");
    c.machine.instruction_budget = n;
    c.budget_given = true;
  } else if (name == "--seed") {
    if (!whole_number(value, n)) bad("a whole number from 0 to 18446744073709551615");
    c.machine.seed = n;
  } else if (name == "--time-limit") {
    char* end = nullptr;
    double s = std::strtod(value.c_str(), &end);
    if (value.empty() || *end || !std::isfinite(s) || s < 0) bad("seconds, 0 (no limit) or more");
    c.machine.time_limit = s;
  } else if (name == "--machine") {
    if (value == "native") c.machine.cpu = sim::Cpu::native;
    else if (value == "emulated") c.machine.cpu = sim::Cpu::emulated;
    else bad("emulated or native");
    c.machine_given = true;
  } else if (name == "--memory") {
    if (!sim::parse_memory(value, c.front.memory) || c.front.memory < kLeastMemory)
      bad("bytes, or K, M or G of them, from 64K (the least the driver's heap takes) to 1792M (e.g. 512M)");
    // Past the heap window is said with the window's size once the line is taken.
  } else if (name == "--gdb") {
    if (!whole_number(value, n) || n > 65535) bad("a TCP port from 0 to 65535 (0: a free one)");
    c.gdb = sim::DebugOptions{int(n), ""};
  } else if (name == "--gdb-process") {
    if (value.empty()) bad("a process's name or pid");
    c.gdb_process = value;
  } else if (value.empty()) {
    bad("a file name");
  } else if (name == "--arcvol") c.boot.arcvol = value;
  else if (name == "--profile") c.views.profile = value;
  else if (name == "--timeline") c.views.timeline = value;
  else if (name == "--blocks") c.views.blocks = value;
  else if (name == "--disk") c.boot.disks.push_back(value);
}

void take_flag(Command& c, const std::string& name) {
  if (name == "--trace") c.machine.trace = true;
  else if (name == "--verbose") c.front.verbose = true;
  else if (name == "--profile") c.views.profile = sim::Views::kFoldedStacks;
  else if (name == "--index") c.index = true;
  else if (name == "--nonempty") c.front.nonempty = true;
  else if (name == "--no-cache") c.front.cache = false;
  else if (name == "--gdb") c.gdb = sim::DebugOptions{0, ""};
}

// The operands a verb takes, or Refused naming what is missing or one too many.
void check_operands(const Command& c, const VerbSpec& v) {
  size_t n = c.operands.size();
  auto extra = [&](size_t k) { return "'" + c.operands[k] + "' is one operand too many"; };
  switch (v.verb) {
    case kRun:
      if (n == 0) throw Refused{"no PROGRAM.elf given"};
      if (n > 1) throw Refused{extra(1) + "; a program takes no arguments here"};
      break;
    case kCat:
      if (n == 0) throw Refused{"no ARCHIVE given"};
      break;
    case kLs:
      if (n == 0) throw Refused{"no ARCHIVE given"};
      if (n > 1) throw Refused{extra(1) + "; ls lists one ARCHIVE"};
      break;
    case kMount:
      if (n < 2) throw Refused{n == 0 ? "no ARCHIVE and DIR given" : "no DIR given to mount " + c.operands[0] + " at"};
      if (n > 2) throw Refused{extra(2)};
      break;
    default: break;
  }
}

enum class Parsed { run, help, refused };

Parsed parse(int argc, char** argv, Command& c) {
  const VerbSpec& v = *find_verb(argv[1]);
  c.verb = v.name;
  c.front.command = "arcvol.sh " + c.verb;
  c.views.command = "arcvol.sh";
  for (int i = 1; i < argc; ++i) c.views.command += std::string(" ") + argv[i];
  c.boot.arcvol = std::string(SYSROOT_DIR) + "/bin/arcvol";
  c.machine.time_limit = kDefaultTimeLimit;
  // Reading an archive of millions of members takes a long run; only a budget asked for ends it.
  if (c.verb != "run") c.machine.instruction_budget = std::numeric_limits<uint64_t>::max();
  try {
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (options_end || a.empty() || a[0] != '-' || a == "-") {
        c.operands.push_back(a);
        continue;
      }
      if (a == "--") {
        options_end = true;
        continue;
      }
      if (a == "--help" || a == "-h") {
        help(v);
        return Parsed::help;
      }
      size_t eq = a.find('=');
      std::string name = a.substr(0, eq);
      const OptionSpec* o = a.rfind("--", 0) == 0 ? find_option(name) : nullptr;
      if (!o) throw Refused{"unknown option " + a};
      if (!(o->verbs & v.verb)) throw Refused{name + " is an option of " + verbs_of(o->verbs) + ", not of " + c.verb};
      bool optional_value = o->value && o->value[0] == '[';
      if (!o->value || (optional_value && eq == std::string::npos)) {
        if (eq != std::string::npos) throw Refused{name + " takes no value, not '" + a.substr(eq + 1) + "'"};
        take_flag(c, name);
      } else if (eq != std::string::npos) {
        take_value(c, *o, a.substr(eq + 1));
      } else {
        if (i + 1 >= argc) throw Refused{name + " needs a value: " + name + " " + o->value};
        take_value(c, *o, argv[++i]);
      }
    }
    check_operands(c, v);
  } catch (const Refused& r) {
    fflush(stdout);
    fprintf(stderr, "%s: %s\n%s\n", c.front.command.c_str(), r.why.c_str(), usage_line(v).c_str());
    return Parsed::refused;
  }
  c.front.trace = c.machine.trace;
  c.front.archive = c.operands[0];
  if (c.gdb) {
    // Exact positions for stepping and for replays.
    c.machine.preempt_anywhere = true;
    std::string program = c.verb == "run" ? c.operands[0] : "arccat";
    program = program.substr(program.find_last_of('/') + 1);
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".elf") == 0) program.resize(program.size() - 4);
    c.gdb->process = c.gdb_process.empty() ? program : c.gdb_process;
  }
  return Parsed::run;
}

// An option that asks for what a CPU that can do `can` cannot: its name, or null.
const char* unmet_option(const Command& c, const sim::CpuCapabilities& can) {
  return c.machine.seed && !can.counts_instructions   ? "--seed (replayable preemption)"
         : c.budget_given && !can.counts_instructions ? "--budget (a budget in guest instructions)"
         : c.gdb && !(can.counts_instructions && can.preempts_anywhere && can.watches)
             ? "--gdb (the debugger and its replays)"
         : !c.views.profile.empty() && !can.records_blocks ? "--profile (guest instructions per function)"
         : !c.views.blocks.empty() && !can.records_blocks  ? "--blocks (every guest block run)"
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

int run(Command& c, std::unique_ptr<sim::Debugger>& debugger) {
  choose_machine(c);
  if (needs_emulated(c)) return 2;
  if (c.front.memory > sim::kHeapWindowBytes) {
    // In bytes: a size a byte past the window is no whole number of MiB.
    fprintf(stderr, "%s: --memory of %llu bytes would outgrow the guest's heap window of %llu MiB (%llu bytes)\n",
            c.front.command.c_str(), (unsigned long long)c.front.memory,
            (unsigned long long)(sim::kHeapWindowBytes >> 20), (unsigned long long)sim::kHeapWindowBytes);
    return 2;
  }
  try {
    if (c.gdb) c.debugger = (debugger = sim::Debugger::start(*c.gdb)).get();
    if (c.verb == "run") return debugger ? debugger->finish(sim::run_program(c)) : sim::run_program(c);
    if (std::string problem = sim::archive_problem(c.front); !problem.empty()) {
      fprintf(stderr, "%s\n", problem.c_str());
      return debugger ? debugger->finish(1) : 1;
    }
    // A damaged compressed stream is said first, and read as an archive cut where it fails: the
    // members before are served, and cat and ls end with status 1, as tar does.
    std::string damaged = sim::damaged_stream_line(c.front);
    if (!damaged.empty()) fprintf(stderr, "%s\n", damaged.c_str());
    int cut = damaged.empty() ? 0 : 1;
    if (c.verb == "cat") return std::max(cut, debugger ? debugger->finish(sim::cat(c)) : sim::cat(c));
    if (c.verb == "mount") return sim::serve_host_mount(c.machine, c.boot, c.views, c.front, c.operands[1]);
    return std::max(cut, sim::ls(c));
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", c.front.command.c_str(), e.what());
    return debugger ? debugger->finish(1) : 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "check-native") {
    std::string why;
    if (sim::cpu_available(sim::Cpu::native, &why)) return 0;
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (argc < 2 || !find_verb(argv[1])) {
    fprintf(stderr, "machine: %s\nusage: machine run|cat|ls|mount [OPTIONS] OPERAND... | machine check-native\n",
            argc < 2 ? "no command given" : (std::string("unknown command ") + argv[1]).c_str());
    return 2;
  }
  Command c;
  std::unique_ptr<sim::Debugger> debugger;
  Parsed parsed = parse(argc, argv, c);
  int status = parsed == Parsed::run ? run(c, debugger) : parsed == Parsed::help ? 0 : 2;
  if (fflush(stdout) != 0 || ferror(stdout)) sim::stdout_failed(c.front.command);
  return status;
}
