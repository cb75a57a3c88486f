#include "front/session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "protocol.h"

namespace sim {

void Terminal::text(FILE* to, const void* bytes, size_t size) {
  uint64_t skipped = written < quiet_until ? std::min<uint64_t>(size, quiet_until - written) : 0;
  written += size;
  bytes = static_cast<const char*>(bytes) + skipped;
  size -= skipped;
  if (size == 0) return;
  if (before_output) before_output();
  fwrite(bytes, 1, size, to);
  fflush(to);
  at_line_start = static_cast<const char*>(bytes)[size - 1] == '\n';
}

void Terminal::line(const std::string& s) {
  written += s.size() + 1;
  if (written <= quiet_until) return;
  if (before_output) before_output();
  if (!at_line_start) fputc('\n', stderr);
  fprintf(stderr, "%s\n", s.c_str());
  at_line_start = true;
}

Session::Session(MachineOptions machine_options, BootOptions boot, SessionOptions session,
                 const std::function<void(Session&, BootOptions&)>& before_boot)
    : options(std::move(session)), machine(std::make_unique<Machine>(machine_options)) {
  boot.console.output = [this](const uint8_t* b, size_t n) { terminal.text(stdout, b, n); };
  boot.console.error_output = [this](const uint8_t* b, size_t n) {
    if (!options.quiet) terminal.text(stderr, b, n);
  };
  machine->serial_sink = [this](const std::string& s) {
    if (!options.quiet) terminal.text(stderr, s.data(), s.size());
  };
  machine->trace_sink = [this](const std::string& s) { terminal.line(s); };
  machine->describe_message = protocol::describe;
  if (before_boot) before_boot(*this, boot);
  system = std::make_unique<System>(*machine, std::move(boot));
}

int Session::run_to_end(Process* program) {
  RunResult r = machine->run();
  // A run cut short by its budget holds the buffers of whatever was under way; that says nothing.
  if (r.end != RunResult::End::budget)
    machine->report_unreleased([this](const Machine::HeldBuffer& b) { return system->kept_by_design(b); });
  int status = program ? int(program->exit_code()) : 0;
  for (const Report& rep : machine->reports()) {
    terminal.line(options.who + ": process " + std::to_string(rep.pid) + ": " + rep.text);
    status = 1;
  }
  for (const Fault& f : machine->faults()) {
    terminal.line(options.who + ": fault: " + f.message());
    status = 1;
  }
  if (r.end == RunResult::End::budget) {
    terminal.line(options.who + ": instruction budget of " + std::to_string(machine->options().instruction_budget) +
                  " spent before the run ended; give a larger --budget");
    status = 1;
  }
  return status;
}

}  // namespace sim
