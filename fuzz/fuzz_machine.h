// What both fuzz targets share: a fresh machine per input with arcvol serving an archive, the
// requests a client may send it, and the checks that turn a fault into a crash libFuzzer keeps.
//   - no guest fault, no report;
//   - every run ends within its instruction budget (a mount never loops);
//   - every reply decodes whole, with nothing after its last field, and announces the size it
//     has ("read" replies carry exactly the size asked for, or 0);
//   - no buffer left unreleased beyond the mount requests arcvol keeps.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

class Harness {
 public:
  static constexpr uint64_t kBudget = 400'000'000;  // far above what any input here needs

  explicit Harness(const std::string& archive) : m_(options()), sys_(m_, boot(archive)) {
    arcvol_ = sys_.arcvol->pid();
  }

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
  static sim::MachineOptions options() {
    sim::MachineOptions o;
    o.instruction_budget = kBudget;
    return o;
  }
  static sim::BootOptions boot(const std::string& archive) {
    sim::BootOptions b;
    b.disks = {archive};
    b.arcvol = std::string(SYSROOT_DIR) + "/bin/arcvol";
    b.console.output = b.console.error_output = [](const uint8_t*, size_t) {};
    b.console.input = [](uint8_t*, size_t) { return size_t(0); };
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

  sim::Machine m_;
  sim::System sys_;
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
