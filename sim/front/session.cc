/*
 * Boots one machine for a command, runs it and folds what happened into an exit status. The
 * constructor attaches the requested views and output sinks first, lets before_boot adjust things,
 * and builds the System last, so the instruments are in place during the boot. run_to_end then
 * drives the machine, prints its reports and faults, and ends with show_views, which writes the
 * view files and can itself turn the status to 1.
 */
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "kernel/cpu.h"
#include "machine/protocol.h"

namespace sim {

namespace {
constexpr size_t kProfileRows = 15;  // functions in the table
}  // namespace

void stdout_failed(const std::string& who) {
  // Copied first, since the calls below may overwrite errno.
  int error = errno;
  if (error != EPIPE) fprintf(stderr, "%s: write error: %s\n", who.c_str(), std::strerror(error));
  // _exit does not flush stdio, so the message is pushed out by hand; whatever stdout still
  // buffers is dropped.
  fflush(stderr);
  // The machine's host processes end with it.
  _exit(1);
}

void check_stdout(const std::string& who) {
  if (ferror(stdout)) stdout_failed(who);
}

Session::Session(MachineOptions machine_options, BootOptions boot, SessionOptions session, Views views,
                 const std::function<void(Session&, BootOptions&)>& before_boot)
    : options(std::move(session)), machine(std::make_unique<Machine>(machine_options)), views(std::move(views)) {
  // The parameter views was moved from in the initializer list, so the member has to be named
  // through this.
  if (!this->views.timeline.empty()) {
    if (!machine->capabilities().counts_instructions) clock = std::make_unique<MonotonicClock>();
    else clock = std::make_unique<InstructionClock>(*machine);
    // The timeline is given a reference to the clock, so the clock is made first; being declared
    // before the timeline, it is also destroyed after it.
    timeline = std::make_unique<Timeline>(*machine, *clock);
  }
  if (!this->views.profile.empty()) profile = std::make_unique<Profile>(*machine);
  if (!this->views.blocks.empty()) blocks = std::make_unique<BlockCounts>(*machine);
  // The sinks capture this, so the Session must stay at one address while the machine can call
  // them. They read options.quiet at each call, so a later change to it takes effect.
  boot.console.output = [this](const uint8_t* b, size_t n) {
    terminal.text(stdout, b, n);
    check_stdout(options.who);
  };
  boot.console.error_output = [this](const uint8_t* b, size_t n) {
    if (!options.quiet) terminal.text(stderr, b, n);
  };
  machine->serial_sink = [this](const std::string& s) {
    if (!options.quiet) terminal.text(stderr, s.data(), s.size());
  };
  machine->trace_sink = [this](const std::string& s) { terminal.line(s); };
  machine->describe_message = protocol::describe;
  // system is still null here, and boot is moved away just after, so this is the last chance to
  // change it.
  if (before_boot) before_boot(*this, boot);
  try {
    system = std::make_unique<System>(*machine, std::move(boot));
  } catch (const GuestError&) {
    uint64_t budget = machine->options().instruction_budget;
    // An error with budget left is passed on unchanged. With a budget of 1000 and 1000
    // instructions run, the boot was cut short, and the message says so instead.
    if (machine->instructions() < budget) throw;
    throw GuestError(
        "instruction budget of " + std::to_string(budget) +
        " spent before arcvol came up ready for requests; give a larger --budget, or leave it out for none");
  }
}

int Session::run_to_end(Process* program) {
  RunResult r = machine->run();
  machine->trace_kernel_call_counts();
  // A run cut short by its budget holds the buffers of whatever was under way; that says nothing.
  if (r.end != RunResult::End::budget)
    machine->report_unreleased([this](const Machine::HeldBuffer& b) { return system->kept_by_design(b); });
  // The program's code is only the starting value: a program that exits with 3 but leaves a report
  // or fault ends with 1. Without a program the start is 0.
  int status = program ? int(program->exit_code()) : 0;
  for (const Report& rep : machine->reports()) {
    terminal.line(options.who + ": process " + std::to_string(rep.pid) + ": " + rep.text);
    status = 1;
  }
  for (const Fault& f : machine->faults()) {
    terminal.line(options.who + ": fault: " + f.message());
    status = 1;
  }
  if (r.end == RunResult::End::time_limit) status = 1;  // the fault says where each process stood
  if (r.end == RunResult::End::budget) {
    terminal.line(options.who + ": instruction budget of " + std::to_string(machine->options().instruction_budget) +
                  " spent before the run ended; give a larger --budget");
    status = 1;
  }
  // Called whatever the status, so a run that faulted or spent its budget still gets its views.
  if (!show_views()) status = 1;
  return status;
}

bool Session::show_views() {
  bool written = true;
  if (timeline) {
    std::ofstream out(views.timeline);
    const std::string& t = views.timeline;
    // The length test keeps the subtraction from wrapping on short names. A file named just
    // ".html" gets the JSON form.
    if (t.size() > 5 && t.compare(t.size() - 5, 5, ".html") == 0) timeline->write_page(out, views.command);
    else timeline->write(out, views.command);
    // Closing flushes the stream, so a full disk shows up in the test that follows.
    out.close();
    if (!out) terminal.line(options.who + ": cannot write the timeline to " + views.timeline);
    written = bool(out);
  }
  if (blocks) {
    std::ofstream out(views.blocks);
    blocks->write(out);
    out.close();
    if (!out) terminal.line(options.who + ": cannot write the blocks to " + views.blocks);
    written = written && bool(out);
  }
  if (!profile) return written;
  uint64_t total = profile->total();
  terminal.line("profile: " + std::to_string(total) + " guest instructions; the machine counted " +
                std::to_string(machine->instructions()));
  auto share = [&](uint64_t n) {
    char buf[16];
    snprintf(buf, sizeof buf, "%6.2f%%", total ? 100.0 * double(n) / double(total) : 0.0);
    return std::string(buf);
  };
  auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                const std::string& e, const std::string& f) {
    char buf[256];
    snprintf(buf, sizeof buf, "  %-28s %-16s %14s %8s %14s %10s", a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str(),
             f.c_str());
    return std::string(buf);
  };
  terminal.line(row("function", "process", "instructions", "share", "inclusive", "calls"));
  std::vector<Profile::Row> rows = profile->functions();
  auto process = [](const Profile::Row& r) { return r.process + " (p" + std::to_string(r.pid) + ")"; };
  std::map<std::string, uint64_t> processes;
  // Sums over all rows, not just those printed above the totals. The pid in the key keeps
  // processes of one name apart.
  for (const Profile::Row& r : rows) processes[process(r)] += r.instructions;
  for (size_t i = 0; i < rows.size() && i < kProfileRows; ++i)
    terminal.line(row(rows[i].function, process(rows[i]), std::to_string(rows[i].instructions),
                      share(rows[i].instructions), std::to_string(rows[i].inclusive), std::to_string(rows[i].calls)));
  for (auto& [name, n] : processes) terminal.line(row("(all)", name, std::to_string(n), share(n), "", ""));
  // The stacks where the user said, the flame graph and the lines beside them.
  std::string stem = views.profile;
  // "out/run.folded" gives "out/run.svg" and "out/run.lines"; a path without the suffix is used
  // whole as the stem.
  if (stem.size() > 7 && stem.compare(stem.size() - 7, 7, ".folded") == 0) stem.erase(stem.size() - 7);
  const std::pair<std::string, void (Profile::*)(std::ostream&) const> files[] = {
      {views.profile, &Profile::write_folded},
      {stem + ".svg", &Profile::write_flame_graph},
      {stem + ".lines", &Profile::write_lines}};
  for (const auto& [path, write] : files) {
    std::ofstream out(path);
    (profile.get()->*write)(out);
    out.close();
    if (!out) {
      terminal.line(options.who + ": cannot write " + path);
      // The first failure ends the list: later files are not attempted.
      return false;
    }
  }
  terminal.line("profile: every call stack in " + views.profile + ", as a flame graph in " + stem +
                ".svg, by source line in " + stem + ".lines");
  return written;
}

}  // namespace sim
