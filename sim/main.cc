// The machine's front end: boots the system and runs a program on it, or reads an archive
// through arcvol.
//
//   machine run [OPTIONS] [--disk FILE] PROGRAM.elf   a program; its console is this terminal
//   machine cat [OPTIONS] ARCHIVE [MEMBER...]          members printed by arccat through arcvol
//   machine ls [OPTIONS] ARCHIVE                       the index arcvol builds of ARCHIVE
//   machine mount [OPTIONS] ARCHIVE DIR                ARCHIVE served at DIR through FUSE
//   OPTIONS: --trace, --seed N, --budget INSTRUCTIONS, --timeline FILE, --profile
//   run and cat: --gdb[=PORT] [--gdb-process NAME|PID]  gdb's remote protocol on 127.0.0.1:PORT
//                (a free port when none or 0) for one process (the program, by default),
//                stopped before its first instruction
//
// The system boots with the VFS server, the devices at /dev and arcvol (from the sysroot the
// machine was built with, or --arcvol IMAGE). The debug serial line and the trace go to
// standard error. The exit status is the program's own, or 1 when the machine stopped a
// process, ran out of budget or found something left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug/debugger.h"
#include "front/host_mount.h"
#include "front/session.h"
#include "front/tar_index.h"
#include "protocol.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: machine run [OPTIONS] [--disk FILE] PROGRAM.elf\n"
          "       machine cat [OPTIONS] ARCHIVE [MEMBER...]\n"
          "       machine ls [OPTIONS] ARCHIVE\n"
          "       machine mount [OPTIONS] ARCHIVE DIR\n"
          "OPTIONS: --trace --seed N --budget INSTRUCTIONS --arcvol IMAGE --timeline FILE --profile\n"
          "run and cat: --gdb[=PORT] [--gdb-process NAME|PID]\n");
  return 2;
}

struct Command {
  std::string verb;
  sim::MachineOptions machine;
  sim::BootOptions boot;
  sim::Views views;
  std::vector<std::string> operands;
  std::optional<sim::DebugOptions> gdb;
  std::string gdb_process;
};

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
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--trace") c.machine.trace = true;
    else if (a == "--seed" && has_value) c.machine.seed = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--budget" && has_value) c.machine.instruction_budget = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--arcvol" && has_value) c.boot.arcvol = argv[++i];
    else if (a == "--timeline" && has_value) c.views.timeline = argv[++i];
    else if (a == "--profile") c.views.profile = true;
    else if (a == "--disk" && has_value && c.verb == "run") c.boot.disks.push_back(argv[++i]);
    else if (a == "--gdb" || a.rfind("--gdb=", 0) == 0) {
      c.gdb = sim::DebugOptions{a == "--gdb" ? 0 : std::atoi(a.c_str() + 6), ""};
      if (c.gdb->port < 0 || c.gdb->port > 65535) return false;
    } else if (a == "--gdb-process" && has_value) c.gdb_process = argv[++i];
    else if (a.empty() || a[0] == '-') return false;
    else c.operands.push_back(a);
  }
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
  sim::Session s(c.machine, c.boot, c.views, attach_debugger(c));
  sim::Process& program = s.machine->spawn(c.operands[0]);
  return s.run_to_end(&program);
}

bool same_file(int a, int b) {
  struct stat x {
  }, y{};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// arccat takes one "SIZE NAME" line per member on its console. The sizes come from the
// archive's headers, read here as the driver reads them; every byte printed comes from
// arcvol's "read" replies. Of a member whose data the archive holds only part of, since it was
// cut short there, only that part is asked for (arcvol would send zeros for the rest), and the
// cut is said once the members are printed.
int cat(Command& c) {
  const std::string& archive = c.operands[0];
  std::vector<sim::IndexedHeader> index = sim::index_headers(archive);
  int64_t archive_size = int64_t(std::filesystem::file_size(archive));
  std::vector<std::string> cuts;
  std::vector<std::string> members(c.operands.begin() + 1, c.operands.end());
  if (members.empty())
    for (const sim::IndexedHeader& h : index)
      if (sim::served_entry(index, h.name) == &h && h.regular()) members.push_back(h.name);
  std::string requests;
  for (const std::string& name : members) {
    if (name.find('\n') != std::string::npos) {
      fprintf(stderr, "machine: a member name with a newline cannot be asked for\n");
      return 2;
    }
    const sim::IndexedHeader* h = sim::served_entry(index, name);
    uint32_t held = h ? uint32_t(std::clamp<int64_t>(archive_size - h->pos, 0, h->size)) : 0;
    if (h && held < h->size) cuts.push_back(sim::cut_short(name, held, h->size));
    requests += std::to_string(held) + " " + name + "\n";
  }
  size_t given = 0;
  c.boot.disks = {archive};
  c.boot.console.input = [&](uint8_t* buf, size_t max) {
    size_t n = std::min(max, requests.size() - given);
    std::memcpy(buf, requests.data() + given, n);
    given += n;
    return n;
  };
  sim::Session s(c.machine, c.boot, c.views, attach_debugger(c));
  sim::Process& client = s.machine->spawn(std::string(SYSROOT_DIR) + "/bin/arccat.elf");
  int status = s.run_to_end(&client);
  for (const std::string& cut : cuts) {
    if (same_file(STDOUT_FILENO, STDERR_FILENO)) s.terminal.line(cut);  // after the member's last line
    else fprintf(stderr, "%s\n", cut.c_str());
  }
  return cuts.empty() || status != 0 ? status : 1;
}

// The index as arcvol holds it in its memory after the mount, walked from the handle the
// mount answered with, one line per entry: data offset, the size its header gives, type, name.
int ls(Command& c) {
  const std::string& archive = c.operands[0];
  c.boot.disks = {archive};
  sim::Session s(c.machine, c.boot, c.views);
  if (int32_t error = s.system->mount("arcvol", "/dev/disk0", "/mnt")) {
    fprintf(stderr, "machine: %s cannot be mounted (error %d)\n", archive.c_str(), error);
    return 1;
  }
  std::vector<sim::IndexedHeader> headers = sim::index_headers(archive);
  sim::Process& arcvol = *s.system->arcvol;
  for (uint32_t entry = s.system->vfs.mounts().back().fs; entry; entry = arcvol.read32(entry + 108)) {
    int32_t pos = int32_t(arcvol.read32(entry));
    std::string name = arcvol.read_string(entry + 4, 100);
    const sim::IndexedHeader* h = nullptr;
    for (const sim::IndexedHeader& x : headers)
      if (x.pos == pos) h = &x;
    char type = h && h->typeflag ? h->typeflag : '0';
    printf("%10d %10u %c %s\n", pos, h ? h->size : 0u, type, name.c_str());
  }
  return s.run_to_end(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Command c;
  if (!parse(argc, argv, c)) return usage();
  try {
    if (c.gdb) debugger = sim::Debugger::start(*c.gdb);
    if (c.verb == "run") return debugger ? debugger->finish(run(c)) : run(c);
    if (c.verb == "cat") return debugger ? debugger->finish(cat(c)) : cat(c);
    if (c.verb == "mount") return sim::serve_host_mount(c.machine, c.boot, c.views, c.operands[0], c.operands[1]);
    return ls(c);
  } catch (const std::exception& e) {
    fprintf(stderr, "machine: %s\n", e.what());
    return debugger ? debugger->finish(1) : 1;
  }
}
