// The machine's front end: boots the system and runs a program on it to the end.
//
//   machine run [--trace] [--seed N] [--budget N] [--disk FILE] [--arcvol IMAGE] PROGRAM.elf
//
// The program's console is this process's standard input and output; the debug serial line and
// the trace go to standard error. The exit status is the program's own (the code of its last
// exit call), or 1 when the machine stopped a process or ran out of budget.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine.h"
#include "protocol.h"
#include "services/system.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: machine run [--trace] [--seed N] [--budget INSTRUCTIONS] [--disk FILE] [--arcvol IMAGE] "
          "PROGRAM.elf\n");
  return 2;
}

// Console text, serial text and trace lines share one terminal: a trace line starts a line of
// its own even when the text before it did not end its line.
struct Terminal {
  bool at_line_start = true;
  void text(FILE* to, const void* bytes, size_t size) {
    if (size == 0) return;
    fwrite(bytes, 1, size, to);
    fflush(to);
    at_line_start = static_cast<const char*>(bytes)[size - 1] == '\n';
  }
  void line(const std::string& s) {
    if (!at_line_start) fputc('\n', stderr);
    fprintf(stderr, "%s\n", s.c_str());
    at_line_start = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) return usage();
  sim::MachineOptions options;
  sim::BootOptions boot;
  std::string program;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--trace") options.trace = true;
    else if (a == "--seed" && has_value) options.seed = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--budget" && has_value) options.instruction_budget = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--disk" && has_value) boot.disk = argv[++i];
    else if (a == "--arcvol" && has_value) boot.arcvol = argv[++i];
    else if (!a.empty() && a[0] != '-' && program.empty()) program = a;
    else return usage();
  }
  if (program.empty()) return usage();

  Terminal terminal;
  boot.console.output = [&](const uint8_t* bytes, size_t size) { terminal.text(stdout, bytes, size); };
  boot.console.error_output = [&](const uint8_t* bytes, size_t size) { terminal.text(stderr, bytes, size); };
  try {
    sim::Machine machine(options);
    machine.serial_sink = [&](const std::string& s) { terminal.text(stderr, s.data(), s.size()); };
    machine.trace_sink = [&](const std::string& s) { terminal.line(s); };
    machine.describe_message = sim::protocol::describe;
    sim::System system(machine, boot);
    sim::Process& p = machine.spawn(program);
    sim::RunResult r = machine.run();
    machine.report_unreleased();
    for (const sim::Report& rep : machine.reports())
      terminal.line("machine: process " + std::to_string(rep.pid) + ": " + rep.text);
    int status = int(p.exit_code());
    for (const sim::Fault& f : machine.faults()) {
      terminal.line("machine: fault: " + f.message());
      status = 1;
    }
    if (r.end == sim::RunResult::End::budget) {
      terminal.line("machine: instruction budget of " + std::to_string(options.instruction_budget) + " spent");
      status = 1;
    }
    return status;
  } catch (const std::exception& e) {
    terminal.line(std::string("machine: ") + e.what());
    return 1;
  }
}
