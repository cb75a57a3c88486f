// What both fuzz targets share: a machine with arcvol serving an archive, booted once and reset
// before every input after the first, the requests a client may send it, and the checks that
// turn a fault into a crash libFuzzer keeps. arcvol's control-flow edges and compares go to
// libFuzzer as extra counters, so an input that takes the driver somewhere new, or nearer to a
// constant it compares with, is kept.
//
// The environment may set:
//   ARCVOL_FUZZ_FRESH=1        a new machine for every input instead of the reset
//   ARCVOL_FUZZ_GUEST_EDGES=0  no guest edges or compares: libFuzzer sees the host's code alone
//   ARCVOL_FUZZ_ARCVOL=IMAGE   this image of the driver instead of the sysroot's
//   - no guest fault, no report;
//   - every run ends within its instruction budget (a mount never loops);
//   - every reply decodes whole, with nothing after its last field, and announces the size it
//     has ("read" replies carry exactly the size asked for, or 0);
//   - no buffer left unreleased beyond the mount requests arcvol keeps.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "machine/protocol.h"
#include "services/system.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace fuzz {

using sim::Bytes;
using sim::protocol::Decoded;
using sim::protocol::Value;

// What this input has sent arcvol so far, so that a crash can be run again outside the fuzzer.
struct Sent {
  std::string archive;  // the file the machine serves as /dev/disk0
  int arcvol = 0;       // arcvol's pid
  std::vector<std::pair<std::string, Bytes>> requests;
};
inline Sent sent;

inline void put_word(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

// libFuzzer's -artifact_prefix of this process, where the crash's input goes too.
inline std::string artifact_prefix() {
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  std::string all;
  for (int c; f && (c = std::fgetc(f)) != EOF;) all += char(c);
  if (f) std::fclose(f);
  const std::string flag = "-artifact_prefix=";
  for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) {
    if (all.compare(at, flag.size(), flag) == 0) return all.c_str() + at + flag.size();
    if (all.find('\0', at) == std::string::npos) break;
  }
  return "./";
}

// The archive and the requests beside the artifact, and the line that sends them again to
// arcvol on a machine that waits for gdb.
inline void write_reproduction() {
  if (sent.archive.empty()) return;
  std::string prefix = artifact_prefix(), disk = prefix + "archive.tar", log = prefix + "requests";
  std::string bytes;
  put_word(bytes, uint32_t(sent.arcvol));
  put_word(bytes, uint32_t(sent.requests.size()));
  for (const auto& [name, request] : sent.requests) {
    put_word(bytes, uint32_t(name.size()));
    bytes += name;
    put_word(bytes, uint32_t(request.size()));
    bytes.append(request.begin(), request.end());
  }
  std::string copy = "cp -- '" + sent.archive + "' '" + disk + "'";
  std::FILE* f = std::fopen(log.c_str(), "wb");
  bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f) written = std::fclose(f) == 0 && written;
  if (!written || std::system(copy.c_str()) != 0) {
    fprintf(stderr, "fuzz: cannot write the reproduction to %s\n", log.c_str());
    return;
  }
  char* d = realpath(disk.c_str(), nullptr);
  char* l = realpath(log.c_str(), nullptr);
  fprintf(stderr, "fuzz: run again under gdb: ./arcvol.sh run --disk %s --disk %s --gdb --gdb-process arcvol %s\n",
          d ? d : disk.c_str(), l ? l : log.c_str(), REPLAY_REQUESTS);
  free(d);
  free(l);
}

[[noreturn]] inline void fail(const std::string& why) {
  fprintf(stderr, "fuzz: %s\n", why.c_str());
  write_reproduction();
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

// arcvol's compares. Each sets a counter for its address and the number of bits its operands
// differ in, so that an input that comes a bit nearer to a constant is kept. And each 32-bit
// one that differs leaves its operands with its site, for the mutation below: a four-byte
// constant is one substitution away for it, where bit flips would need up to 2^32 tries.
// (libFuzzer's own table of recent compares would do the same, but it keeps 32 of them, each
// slot taken by whichever compare came last, and thousands of the guest's and the host's come
// after the one that matters in every run.)
inline constexpr uint32_t kDistances = 33;  // 0 to 32 bits apart
inline constexpr uint32_t kCompareSites = (1u << 16) / kDistances;
[[gnu::section("__libfuzzer_extra_counters"), gnu::used]] inline uint8_t guest_compares[kCompareSites * kDistances];

struct CompareSite {
  uint32_t a = 0, b = 0;
  bool seen = false;
};
inline CompareSite compare_sites[kCompareSites];
inline std::vector<uint32_t> seen_sites;

inline void on_guest_compare(uint32_t address, uint32_t a, uint32_t b, uint32_t bits) {
  uint32_t site = ((address >> 4) ^ (address << 8)) % kCompareSites;
  guest_compares[site * kDistances + uint32_t(__builtin_popcount(a ^ b))] = 1;
  if (bits != 32 || a == b) return;
  CompareSite& s = compare_sites[site];
  if (!s.seen) seen_sites.push_back(site);
  s = CompareSite{a, b, true};
}

// libFuzzer's own mutations, and one in four times one operand of a compare put where the
// input holds the other, as the guest loads it (little-endian).
inline size_t mutate(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  std::minstd_rand rng(seed);
  if (!seen_sites.empty() && rng() % 4 == 0)
    for (int tries = 0; tries < 16; ++tries) {
      const CompareSite& s = compare_sites[seen_sites[rng() % seen_sites.size()]];
      uint8_t from[4], to[4];
      for (int i = 0; i < 4; ++i) {
        from[i] = uint8_t(s.a >> (8 * i));
        to[i] = uint8_t(s.b >> (8 * i));
      }
      if (rng() % 2) std::swap(from, to);
      uint8_t* at = std::search(data, data + size, from, from + 4);
      if (at == data + size) continue;
      std::copy(to, to + 4, at);
      return size;
    }
  return LLVMFuzzerMutate(data, size, max_size);
}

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
    sent = Sent{archive, arcvol_, {}};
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
      if (!env_is("ARCVOL_FUZZ_GUEST_EDGES", "0")) {
        sys.arcvol->record_edges(guest_edges);
        sys.arcvol->record_compares(on_guest_compare);
      }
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
    sent.requests.emplace_back(name, request);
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
