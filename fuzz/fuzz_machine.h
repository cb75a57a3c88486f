// What both fuzz targets share: a machine with arcvol serving an archive, booted once and reset
// before every input after the first, the requests a client may send it, and the checks that
// turn a fault into a crash libFuzzer keeps. arcvol's control-flow edges go to libFuzzer as extra
// counters, so an input that takes the driver somewhere new is kept.
//
// The environment may set:
//   ARCVOL_FUZZ_FRESH=1        a new machine for every input instead of the reset
//   ARCVOL_FUZZ_GUEST_EDGES=0  no guest edges: libFuzzer sees the host's code alone
//   ARCVOL_FUZZ_ARCVOL=IMAGE   this image of the driver instead of the sysroot's
//   - no guest fault, no report;
//   - every run ends within its instruction budget (a mount never loops);
//   - every reply decodes whole, with nothing after its last field, and announces the size it
//     has ("read" replies carry exactly the size asked for, or 0);
//   - no buffer left unreleased beyond the mount requests arcvol keeps.
#pragma once

#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "machine.h"
#include "protocol.h"
#include "services/system.h"

namespace fuzz {

using sim::Bytes;
using sim::protocol::Decoded;
using sim::protocol::Value;

[[noreturn]] inline void fail(const std::string& why) {
  fprintf(stderr, "fuzz: %s\n", why.c_str());
  abort();
}

// The archive lives in a file of this process's own, rewritten for every input.
inline std::string write_archive(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/arcvol-fuzz-" + std::to_string(getpid()) + ".tar";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) fail("cannot write " + path);
  return path;
}

// The counters libFuzzer reads after every input, and clears before the next.
[[gnu::section("__libfuzzer_extra_counters"), gnu::used]] inline uint8_t guest_edges[sim::kEdgeMapSize];

inline bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string(v) == value;
}

// Every slot of the edge map some input of this run has reached, printed at the end.
inline std::bitset<sim::kEdgeMapSize> reached_edges;

inline void print_reached_edges() { fprintf(stderr, "guest edges of arcvol reached: %zu\n", reached_edges.count()); }

class Harness {
 public:
  static constexpr uint64_t kBudget = 400'000'000;  // far above what any input here needs

  explicit Harness(const std::string& archive) : booted_(machine_for(archive)), m_(booted_.m), sys_(booted_.sys) {
    arcvol_ = sys_.arcvol->pid();
  }
  ~Harness() {
    for (uint32_t i = 0; i < sim::kEdgeMapSize; ++i)
      if (guest_edges[i]) reached_edges.set(i);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // "mount" straight to arcvol, as the VFS server sends it; the file-system handle.
  uint32_t mount() {
    Decoded d = call("mount", Bytes{'/', 'd', 'e', 'v', '/', 'd', 'i', 's', 'k', '0', 0}, "mount");
    if (d.num("error") != 0 && d.ptr("fs") != 0) fail("a failed mount answered a handle");
    return d.ptr("fs");
  }
  Decoded open(const Bytes& request) { return call("open", request, "open"); }
  Decoded open(const std::string& name, uint32_t fs) {
    return open(
        sim::protocol::encode("open", sim::protocol::Server::driver, false, {Value::str(name), Value::ptr(fs)}));
  }
  Decoded read(uint32_t handle, int32_t size, int32_t pos) {
    Decoded d = call("read",
                     sim::protocol::encode("read", sim::protocol::Server::driver, false,
                                           {Value::ptr(handle), Value::num(size), Value::num(pos)}),
                     "read");
    if (d.num("count") != 0 && d.num("count") != size)
      fail("a read of " + std::to_string(size) + " answered " + std::to_string(d.num("count")));
    return d;
  }

  // Nothing left behind, nothing reported, no fault.
  void finish() {
    check();
    for (const sim::Machine::HeldBuffer& b : m_.held_buffers())
      if (!sys_.kept_by_design(b)) fail(b.text());
  }

 private:
  struct Booted {
    sim::Machine m;
    sim::System sys;
    explicit Booted(const std::string& archive) : m(options()), sys(m, boot(archive)) {
      if (!env_is("ARCVOL_FUZZ_GUEST_EDGES", "0")) sys.arcvol->record_edges(guest_edges);
      m.snapshot();
    }
  };

  // The one booted machine, reset; or a new one.
  static Booted& machine_for(const std::string& archive) {
    static std::unique_ptr<Booted> booted;
    static const bool fresh = env_is("ARCVOL_FUZZ_FRESH", "1");
    if (booted && !fresh) {
      booted->m.reset();
      return *booted;
    }
    if (!booted && !env_is("ARCVOL_FUZZ_GUEST_EDGES", "0")) std::atexit(print_reached_edges);
    booted.reset();
    booted = std::make_unique<Booted>(archive);
    return *booted;
  }

  static sim::MachineOptions options() {
    sim::MachineOptions o;
    o.instruction_budget = kBudget;
    return o;
  }
  static sim::BootOptions boot(const std::string& archive) {
    sim::BootOptions b;
    b.disks = {archive};
    const char* image = std::getenv("ARCVOL_FUZZ_ARCVOL");
    b.arcvol = image ? image : std::string(SYSROOT_DIR) + "/bin/arcvol";
    b.console = sim::DeviceDriver::no_console();
    return b;
  }

  Decoded call(const std::string& name, const Bytes& request, const char* layout) {
    Bytes reply;
    try {
      reply = m_.rpc_from_host(arcvol_, name, request);
    } catch (const sim::GuestError& e) {
      fail(std::string(e.what()) + (m_.instructions() >= kBudget ? " (instruction budget spent)" : ""));
    }
    check();
    Decoded d = sim::protocol::decode(layout, sim::protocol::Server::driver, true, reply);
    if (!d.complete() || d.trailing)
      fail("\"" + name + "\" reply of " + std::to_string(reply.size()) +
           " bytes: " + (d.error.empty() ? "bytes after its fields" : d.error));
    return d;
  }

  void check() {
    if (!m_.faults().empty()) fail(m_.faults().front().message());
    if (!m_.reports().empty()) fail(m_.reports().front().text);
  }

  Booted& booted_;
  sim::Machine& m_;
  sim::System& sys_;
  int arcvol_ = 0;
};

// Little-endian words taken off the front of the fuzzer's bytes; zeros once they run out.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && left; ++i, ++p, --left) v |= uint32_t(*p) << (8 * i);
    return v;
  }
  uint8_t byte() { return left ? (--left, *p++) : 0; }
};

}  // namespace fuzz
