// The machine's front end: boots a program image and runs it to the end.
//
//   machine run [--trace] [--seed N] [--budget N] PROGRAM.elf
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine.h"
#include "protocol.h"

namespace {

int usage() {
  fprintf(stderr, "usage: machine run [--trace] [--seed N] [--budget INSTRUCTIONS] PROGRAM.elf\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) return usage();
  sim::MachineOptions options;
  std::string program;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--trace") options.trace = true;
    else if (a == "--seed" && i + 1 < argc) options.seed = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--budget" && i + 1 < argc) options.instruction_budget = std::strtoull(argv[++i], nullptr, 0);
    else if (!a.empty() && a[0] != '-' && program.empty()) program = a;
    else return usage();
  }
  if (program.empty()) return usage();

  try {
    sim::Machine machine(options);
    machine.serial_sink = [](const std::string& s) { fputs(s.c_str(), stderr); };
    machine.describe_message = sim::protocol::describe;
    machine.spawn(program);
    sim::RunResult r = machine.run();
    machine.report_unreleased();
    for (const sim::Report& rep : machine.reports())
      fprintf(stderr, "machine: process %d: %s\n", rep.pid, rep.text.c_str());
    int status = 0;
    for (const sim::Fault& f : machine.faults()) {
      fprintf(stderr, "machine: fault: %s\n", f.message().c_str());
      status = 1;
    }
    if (r.end == sim::RunResult::End::budget) {
      fprintf(stderr, "machine: instruction budget of %llu spent\n",
              static_cast<unsigned long long>(options.instruction_budget));
      status = 1;
    }
    return status;
  } catch (const std::exception& e) {
    fprintf(stderr, "machine: %s\n", e.what());
    return 1;
  }
}
