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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "debug/debugger.h"
#include "front/front_door.h"
#include "front/host_mount.h"
#include "front/session.h"
#include "front/tar_index.h"
#include "front/tar_listing.h"
#include "front/tar_tree.h"
#include "native_cpu.h"
#include "protocol.h"

namespace {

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

struct Command {
  std::string verb;
  sim::MachineOptions machine;
  sim::BootOptions boot;
  sim::FrontDoor front;
  sim::Views views;
  std::vector<std::string> operands;
  bool budget_given = false;
  bool machine_given = false;
  bool index = false;  // ls --index
  std::optional<sim::DebugOptions> gdb;
  std::string gdb_process;
};

// What only the emulated machine offers, when an option asks for it: its name, or null.
const char* emulated_option(const Command& c) {
  return c.machine.seed    ? "--seed (replayable preemption)"
         : c.budget_given  ? "--budget (a budget in guest instructions)"
         : c.gdb           ? "--gdb (the debugger and its replays)"
         : c.views.profile ? "--profile (guest instructions per function)"
                           : nullptr;
}

// Said in one line when the native machine is asked for with one of them.
bool needs_emulated(const Command& c) {
  if (c.machine.cpu != sim::Cpu::native) return false;
  const char* what = emulated_option(c);
  if (what) fprintf(stderr, "%s: %s needs the emulated machine (--machine emulated)\n", c.front.command.c_str(), what);
  return what != nullptr;
}

// cat, ls and mount run on the native machine unless a machine is named, an option asks for the
// emulated one, or this host cannot run the native one (said in one line); run and the soak
// stay on the emulated one, whose runs replay.
void choose_machine(Command& c) {
  if (c.machine_given || c.verb == "run" || emulated_option(c)) return;
  std::string why;
  if (sim::native_machine_available(&why)) c.machine.cpu = sim::Cpu::native;
  else fprintf(stderr, "%s: on the emulated machine: %s\n", c.front.command.c_str(), why.c_str());
}

// The real time a run on the native machine may take unless --time-limit says otherwise: far
// more than any archive here needs, and a bound on a guest that never ends.
constexpr double kDefaultTimeLimit = 600;

std::unique_ptr<sim::Debugger> debugger;

// The debugger sees the machine before it boots, so that arcvol can be stopped too. The console
// reads the host's standard input under run; cat's requests come from memory, which a replay has.
std::function<void(sim::Session&, sim::BootOptions&)> attach_debugger(const Command& c) {
  if (!debugger) return {};
  bool host_input = c.verb == "run";
  return [host_input](sim::Session& s, sim::BootOptions& boot) {
    debugger->attach(*s.machine, s.terminal, host_input ? &boot.console : nullptr);
  };
}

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

int run(Command& c) {
  sim::Session s(c.machine, c.boot, sim::SessionOptions{c.front.command}, c.views, attach_debugger(c));
  sim::Process& program = s.machine->spawn(c.operands[0]);
  return s.run_to_end(&program);
}

// Why cat prints nothing of a name it was asked for, in one line; "" when it prints the member.
std::string why_not_printed(const sim::FrontDoor& f, const std::vector<sim::IndexedHeader>& index,
                            const sim::IndexedHeader* h, const std::string& name) {
  std::string listing = "; arcvol.sh ls " + f.archive + " lists its members";
  std::string under = name;
  while (!under.empty() && under.back() == '/') under.pop_back();
  under += "/";
  bool directory = h ? h->typeflag == '5' : std::any_of(index.begin(), index.end(), [&](const sim::IndexedHeader& x) {
    return x.name.compare(0, under.size(), under) == 0;
  });
  if (directory) return f.command + ": " + name + " is a directory in " + f.archive + ", not a file" + listing;
  if (!h) return f.command + ": " + name + ": no such member in " + f.archive + listing;
  return "";
}

// The header whose bytes a hard link reads: that of the file extraction links it to, the one at
// its target's path by then. Null when arcvol's "open" reaches no such file.
const sim::IndexedHeader* linked_bytes(const sim::TarTree& tree, const std::vector<sim::IndexedHeader>& index,
                                       const sim::ServedEntries& served, const sim::IndexedHeader& link) {
  auto m = std::find_if(tree.members.begin(), tree.members.end(),
                        [&](const sim::TarMember& x) { return x.header == link.header; });
  if (m == tree.members.end() || m->data_pos == 0) return nullptr;
  auto target = std::find_if(index.begin(), index.end(),
                             [&](const sim::IndexedHeader& x) { return x.pos == m->data_pos; });
  return target != index.end() && served.find(target->name) == &*target ? &*target : nullptr;
}

bool same_file(int a, int b) {
  struct stat x {
  }, y{};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// A line after the members: one of its own (after the member's last line) where standard error
// is the file the members went to.
void say_after_members(sim::Session& s, const std::string& line) {
  if (same_file(STDOUT_FILENO, STDERR_FILENO)) s.terminal.line(line);
  else fprintf(stderr, "%s\n", line.c_str());
}

// arccat takes one "SIZE NAME" line per member on its console. The sizes come from the
// archive's headers, read here as the driver reads them; every byte printed comes from
// arcvol's "read" replies. A name the driver does not hold is asked for all the same (arcvol
// answers it), and said here why it printed nothing; arccat's own lines are the system's. Of a
// member whose data the archive holds only part of, since it was cut short there, only that part
// is asked for (arcvol would send zeros for the rest), and the cut is said once the members are
// printed. A hard link prints the bytes of the file it links to.
int cat(Command& c) {
  const sim::FrontDoor& f = c.front;
  std::vector<sim::IndexedHeader> index = sim::index_headers(f.archive);
  sim::ServedEntries served(index);
  int64_t archive_size = int64_t(std::filesystem::file_size(f.archive));
  std::vector<std::string> cuts;
  std::vector<std::string> members(c.operands.begin() + 1, c.operands.end());
  if (members.empty())
    for (const sim::IndexedHeader& h : index)
      if (served.find(h.name) == &h && h.regular()) members.push_back(h.name);
  std::string requests;
  std::vector<std::string> not_printed;
  std::optional<sim::TarTree> tree;  // read for hard links alone
  for (const std::string& name : members) {
    if (name.find('\n') != std::string::npos) {
      fprintf(stderr, "%s: a member name with a newline cannot be asked for\n", f.command.c_str());
      return 2;
    }
    const sim::IndexedHeader* h = served.find(name);
    std::string why = why_not_printed(f, index, h, name);
    if (!why.empty()) not_printed.push_back(why);
    if (h && h->typeflag == '5') continue;
    if (h && h->typeflag == '1') {
      if (!tree) tree = sim::read_tar_tree(f.archive);
      h = linked_bytes(*tree, index, served, *h);
      if (!h) {
        not_printed.push_back(f.command + ": " + name + " is a hard link to no file arcvol serves in " + f.archive);
        continue;
      }
    }
    uint32_t held = h ? uint32_t(std::clamp<int64_t>(archive_size - h->pos, 0, h->size)) : 0;
    if (h && held < h->size) cuts.push_back(sim::cut_short(name, held, h->size));
    requests += std::to_string(held) + " " + (h ? h->name : name) + "\n";
  }
  size_t given = 0;
  sim::BootOptions boot = f.boot(c.boot);
  boot.console.input = [&](uint8_t* buf, size_t max) {
    size_t n = std::min(max, requests.size() - given);
    std::memcpy(buf, requests.data() + given, n);
    given += n;
    return n;
  };
  sim::Session s(c.machine, boot, f.session(), c.views, attach_debugger(c));
  sim::Process& client = s.machine->spawn(std::string(SYSROOT_DIR) + "/bin/arccat.elf");
  sim::IndexWatch watch(s, f);
  int status = s.run_to_end(&client);
  if (watch.answered() && !watch.mounted()) {
    s.terminal.line(watch.failure());
    return 1;
  }
  for (const std::string& why : not_printed) say_after_members(s, why);
  for (const std::string& cut : cuts) say_after_members(s, f.command + ": " + cut);
  return not_printed.empty() && cuts.empty() ? status : std::max(status, 1);
}

// The index as arcvol holds it in its memory after the mount, walked from the handle the mount
// answered with, the last header first: each entry's data offset and name.
std::vector<std::pair<int32_t, std::string>> driver_index(sim::Session& s) {
  std::vector<std::pair<int32_t, std::string>> entries;
  sim::Process& arcvol = *s.system->arcvol;
  for (uint32_t entry = s.system->vfs.mounts().back().fs; entry; entry = arcvol.read32(entry + 108))
    entries.emplace_back(int32_t(arcvol.read32(entry)), arcvol.read_string(entry + 4, 100));
  return entries;
}

// ls --index: one line per entry of the driver's index: data offset, the size its header gives,
// type, name.
int ls_index(Command& c) {
  const sim::FrontDoor& f = c.front;
  std::future<std::vector<sim::IndexedHeader>> headers = std::async(std::launch::async, sim::index_headers,
                                                                    f.archive);  // beside the driver's walk
  sim::Session s(c.machine, f.boot(c.boot), f.session(), c.views);
  if (!sim::mount_archive(s, f)) return 1;
  std::vector<sim::IndexedHeader> index = headers.get();
  std::unordered_map<int32_t, const sim::IndexedHeader*> by_pos;
  by_pos.reserve(index.size());
  for (const sim::IndexedHeader& h : index) by_pos[h.pos] = &h;
  for (const auto& [pos, name] : driver_index(s)) {
    auto found = by_pos.find(pos);
    const sim::IndexedHeader* h = found == by_pos.end() ? nullptr : found->second;
    char type = h && h->typeflag ? h->typeflag : '0';
    printf("%10d %10u %c %s\n", pos, h ? h->size : 0u, type, name.c_str());
  }
  return s.run_to_end(nullptr);
}

// The members as tar -tv lists them, read from the headers on the host while arcvol indexes the
// archive (the mount still says whatever keeps arcvol from serving it). An archive cut short or
// a block that is no header, and an index of arcvol's that ends before the members do, are said
// after them, with status 1, as tar says an archive ends unexpectedly.
int ls(Command& c) {
  if (c.index) return ls_index(c);
  const sim::FrontDoor& f = c.front;
  std::future<sim::TarTree> read = std::async(std::launch::async, sim::read_tar_tree, f.archive);
  sim::Session s(c.machine, f.boot(c.boot), f.session(), c.views);
  if (!sim::mount_archive(s, f)) return 1;
  sim::TarTree tree = read.get();
  setlocale(LC_CTYPE, "");  // which bytes of a name are characters that print
  for (const std::string& line : sim::listing(tree)) printf("%s\n", line.c_str());
  fflush(stdout);
  int64_t furthest = 0;
  for (const auto& [pos, name] : driver_index(s)) furthest = std::max<int64_t>(furthest, pos);
  int status = s.run_to_end(nullptr);
  for (const std::string& fault : {sim::unlisted_end(tree, f.archive), sim::unindexed(tree, f.archive, furthest)}) {
    if (fault.empty()) continue;
    say_after_members(s, f.command + ": " + fault);
    status = std::max(status, 1);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "check-native") {
    std::string why;
    if (sim::native_machine_available(&why)) return 0;
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Command c;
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
    if (c.gdb) debugger = sim::Debugger::start(*c.gdb);
    if (c.verb == "run") return debugger ? debugger->finish(run(c)) : run(c);
    if (std::string problem = sim::archive_problem(c.front); !problem.empty()) {
      fprintf(stderr, "%s\n", problem.c_str());
      return debugger ? debugger->finish(1) : 1;
    }
    if (c.verb == "cat") return debugger ? debugger->finish(cat(c)) : cat(c);
    if (c.verb == "mount") return sim::serve_host_mount(c.machine, c.boot, c.views, c.front, c.operands[1]);
    return ls(c);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", c.front.command.c_str(), e.what());
    return debugger ? debugger->finish(1) : 1;
  }
}
