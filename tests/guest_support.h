// What the tests share: where the guest images are, a machine whose runs always end, and a
// process with a scratch area for the buffers a test hands to guest code.
#pragma once

#include <string>
#include <vector>

#include "machine.h"

inline std::string guest_image(const std::string& name) { return std::string(GUEST_DIR) + "/" + name + ".elf"; }
inline std::string sysroot_path(const std::string& rel) { return std::string(SYSROOT_DIR) + "/" + rel; }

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
    return o;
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
