#include "front/session.h"

#include <algorithm>
#include <cstdio>

#include "protocol.h"

namespace sim {

void Terminal::text(FILE* to, const void* bytes, size_t size) {
  uint64_t skipped = written < quiet_until ? std::min<uint64_t>(size, quiet_until - written) : 0;
  written += size;
  bytes = static_cast<const char*>(bytes) + skipped;
  size -= skipped;
  if (size == 0) return;
  fwrite(bytes, 1, size, to);
  fflush(to);
  at_line_start = static_cast<const char*>(bytes)[size - 1] == '\n';
}

void Terminal::line(const std::string& s) {
  written += s.size() + 1;
  if (written <= quiet_until) return;
  if (!at_line_start) fputc('\n', stderr);
  fprintf(stderr, "%s\n", s.c_str());
  at_line_start = true;
}

Session::Session(MachineOptions options, BootOptions boot,
                 const std::function<void(Session&, BootOptions&)>& before_boot)
    : machine(std::make_unique<Machine>(options)) {
  boot.console.output = [this](const uint8_t* b, size_t n) { terminal.text(stdout, b, n); };
  boot.console.error_output = [this](const uint8_t* b, size_t n) { terminal.text(stderr, b, n); };
  machine->serial_sink = [this](const std::string& s) { terminal.text(stderr, s.data(), s.size()); };
  machine->trace_sink = [this](const std::string& s) { terminal.line(s); };
  machine->describe_message = protocol::describe;
  if (before_boot) before_boot(*this, boot);
  system = std::make_unique<System>(*machine, std::move(boot));
}

int Session::run_to_end(Process* program) {
  RunResult r = machine->run();
  machine->report_unreleased([this](const Machine::HeldBuffer& b) { return system->kept_by_design(b); });
  int status = program ? int(program->exit_code()) : 0;
  for (const Report& rep : machine->reports()) {
    terminal.line("machine: process " + std::to_string(rep.pid) + ": " + rep.text);
    status = 1;
  }
  for (const Fault& f : machine->faults()) {
    terminal.line("machine: fault: " + f.message());
    status = 1;
  }
  if (r.end == RunResult::End::time_limit) status = 1;  // the fault says where each process stood
  if (r.end == RunResult::End::budget) {
    terminal.line("machine: instruction budget of " + std::to_string(machine->options().instruction_budget) + " spent");
    status = 1;
  }
  return status;
}

}  // namespace sim
