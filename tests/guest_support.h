// What the tests share: where the guest images are, a machine whose runs always end, and a
// process with a scratch area for the buffers a test hands to guest code.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/machine.h"

inline std::string guest_image(const std::string& name) { return std::string(GUEST_DIR) + "/" + name + ".elf"; }
inline std::string sysroot_path(const std::string& rel) { return std::string(SYSROOT_DIR) + "/" + rel; }

// The machine the tests run on: ctest runs every test program on the emulated machine and again
// with ARCVOL_TEST_MACHINE=native on the native one (its tests named "native.*").
inline bool native_run() {
  const char* kind = std::getenv("ARCVOL_TEST_MACHINE");
  return kind && std::string(kind) == "native";
}

// The real time a test's run may take on the native machine: a thread that never ends fails
// its test with the machine's own message long before the test's timeout.
inline constexpr double kTestTimeLimit = 20;

// Options for the machine of this run: the native CPU with a time limit when the run is native.
inline sim::MachineOptions on_test_machine(sim::MachineOptions o) {
  if (native_run()) {
    o.cpu = sim::Cpu::native;
    if (o.time_limit == 0) o.time_limit = kTestTimeLimit;
  }
  return o;
}

// The host processes this test program has started: on the native machine, one for each guest
// process.
inline std::vector<pid_t> host_children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// The one host process started since known were there, or 0. Not the highest new pid: pids wrap.
inline pid_t child_since(const std::vector<pid_t>& known) {
  std::vector<pid_t> started;
  for (pid_t pid : host_children())
    if (std::find(known.begin(), known.end(), pid) == known.end()) started.push_back(pid);
  return started.size() == 1 ? started[0] : 0;
}

// Threads preempted at slices drawn from seed (anywhere: at any instruction) on the emulated
// machine; on the native one they run on the host's cores at once instead.
inline sim::MachineOptions preempted(sim::MachineOptions o, uint64_t seed, bool anywhere = false) {
  if (!native_run()) {
    o.seed = seed;
    o.preempt_anywhere = anywhere;
  }
  return o;
}

// A test of what only the emulated machine has (instruction counts and budgets, seeds, ring 0,
// Unicorn's memory map) says so and is skipped on the native run.
#define NEEDS_EMULATED_MACHINE(what) \
  if (native_run()) GTEST_SKIP() << (what) << " needs the emulated machine"

// Guest instructions a test's machine may run in all unless the test says otherwise: some
// twenty times what the largest test outside the heap's loops needs, and five times the
// stretch of spinning after which the machine reports a lock that is never released.
inline constexpr uint64_t kTestBudget = 10'000'000;

// The machine every test makes. A thread that never ends or a reply that never comes then
// fails its test with the machine's own message (a call's "instruction budget ran out", a run
// that ends with End::budget) instead of hanging the suite; a lock never released, with its
// deadlock report.
struct TestMachine : sim::Machine {
  explicit TestMachine(sim::MachineOptions options = {}, uint64_t budget = kTestBudget)
      : sim::Machine(with_budget(options, budget)) {}
  static sim::MachineOptions with_budget(sim::MachineOptions o, uint64_t budget) {
    o.instruction_budget = budget;
    return on_test_machine(o);
  }
};

// One process of a guest image whose scratch pages start out all sentinel bytes. Buffers are
// handed out with 16 or more sentinel bytes after each (and before the first), so a routine
// that writes one byte too many changes a byte it had no reason to touch.
struct Sandbox {
  static constexpr uint8_t kSentinel = 0xA5;
  TestMachine m;
  sim::Process& p;
  uint32_t next;

  Sandbox(const std::string& image, uint32_t pages, sim::MachineOptions options = {})
      : m(options), p(m.load(guest_image(image))) {
    next = p.map_scratch(pages);
    p.write(next, sim::Bytes(pages * sim::kPage, kSentinel));
    next += 16;
  }
  uint32_t room(size_t n) {
    uint32_t at = next;
    next += static_cast<uint32_t>((n + 16 + 15) & ~size_t{15});
    return at;
  }
  uint32_t put(const sim::Bytes& b) {
    uint32_t at = room(b.size());
    if (!b.empty()) p.write(at, b);
    return at;
  }
  uint32_t put_string(const std::string& s) { return put(sim::Bytes(s.c_str(), s.c_str() + s.size() + 1)); }
  uint32_t call(const std::string& fn, const std::vector<uint32_t>& args = {}) { return m.call(p, fn, args); }
};
