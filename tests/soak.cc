// The soak run: many client processes opening and reading random members of several mounted
// archives at once, under random preemption (or, on the native machine, on the host's cores at
// once), for a bounded number of requests. It ends by
// itself and reports the requests served, the bytes checked and arcvol's heap at the start and
// the end, which may grow by no more than the records kept for every open (an open_file_info,
// a FILE and a slot in the table of handles).
//
//   soak [--clients N] [--requests N] [--archives N] [--members N] [--seed N]
//        [--machine emulated|native]
//
// The exit status is 0 when every byte matched and nothing was left behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cpu/native/native_cpu.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "services/system.h"

namespace {

struct Options {
  uint32_t clients = 8, requests = 300, archives = 3, members = 40;
  uint64_t seed = 1;
  bool native = false;
};

uint8_t pattern(uint32_t id, uint32_t i) { return uint8_t((i * 131u + id * 29u) ^ (i >> 9) ^ (id >> 3)); }

struct Member {
  std::string path;  // as a client opens it
  uint32_t size, id;
};

// Archives of members whose bytes follow pattern(), written by GNU tar.
std::vector<Member> make_archives(const Options& o, const std::string& dir, std::vector<std::string>& archives,
                                  std::mt19937_64& rng) {
  std::vector<Member> members;
  uint32_t id = 1;
  for (uint32_t a = 0; a < o.archives; ++a) {
    std::string tree = dir + "/tree" + std::to_string(a);
    std::filesystem::create_directories(tree + "/sub");
    for (uint32_t k = 0; k < o.members; ++k, ++id) {
      uint32_t r = uint32_t(rng() % 100);
      uint32_t size = r < 10   ? 0
                      : r < 70 ? uint32_t(rng() % 4096)
                      : r < 95 ? uint32_t(rng() % 70000)
                               : uint32_t(rng() % 400000);
      std::string name = (k % 3 ? "sub/m" : "m") + std::to_string(id) + ".bin";
      std::string bytes(size, '\0');
      for (uint32_t i = 0; i < size; ++i) bytes[i] = char(pattern(id, i));
      std::ofstream(tree + "/" + name, std::ios::binary) << bytes;
      members.push_back(Member{"/mnt" + std::to_string(a) + "/./" + name, size, id});  // as tar -C DIR . names it
    }
    std::string archive = dir + "/archive" + std::to_string(a) + ".tar";
    std::string cmd = "tar --format=gnu -C '" + tree + "' -cf '" + archive + "' .";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed: " + cmd);
    archives.push_back(archive);
  }
  return members;
}

struct HeapFigures {
  uint64_t inuse = 0, allocated = 0;
};

HeapFigures heap_of(const sim::Process& p) {
  auto read64 = [&](const char* sym) { return p.read32(p.symbol(sym)) | uint64_t(p.read32(p.symbol(sym) + 4)) << 32; };
  return HeapFigures{read64("l_inuse"), read64("l_allocated")};
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 0);
    if (a == "--machine") {
      std::string kind = argv[i + 1];
      if (kind != "native" && kind != "emulated") return false;
      o.native = kind == "native";
    } else if (a == "--clients") o.clients = uint32_t(v);
    else if (a == "--requests") o.requests = uint32_t(v);
    else if (a == "--archives") o.archives = uint32_t(v);
    else if (a == "--members") o.members = uint32_t(v);
    else if (a == "--seed") o.seed = v;
    else return false;
  }
  return argc % 2 == 1 && o.archives >= 1 && o.archives <= 9 && o.members * o.archives <= 512;
}

// The run itself, over archives it makes in dir.
int soak(const Options& o, const std::string& dir) {
  std::mt19937_64 rng(o.seed);
  std::vector<std::string> archives;
  std::vector<Member> members = make_archives(o, dir, archives, rng);

  sim::MachineOptions mo;
  mo.slice_min = 1;
  mo.slice_max = 20000;
  // A request reads at most 16 KiB, some 40 instructions a byte between arcvol and the client's
  // check, and an open costs about 50,000: a million each is ten times the mean of a run.
  mo.instruction_budget = 20'000'000 + uint64_t(o.clients) * o.requests * 1'000'000;
  if (o.native) {
    mo.cpu = sim::Cpu::native;
    mo.time_limit = 3600;  // a bound on a run that hangs
  } else {
    mo.seed = o.seed;
  }
  auto began = std::chrono::steady_clock::now();
  sim::Machine m(mo);
  sim::BootOptions boot;
  boot.disks = {archives.begin(), archives.end()};
  boot.arcvol = sysroot_path("bin/arcvol");
  sim::System sys(m, boot);
  for (size_t a = 0; a < archives.size(); ++a) {
    if (sys.mount("arcvol", "/dev/disk" + std::to_string(a), "/mnt" + std::to_string(a)) != 0) {
      fprintf(stderr, "soak: mount of %s failed\n", archives[a].c_str());
      return 1;
    }
  }
  HeapFigures start = heap_of(*sys.arcvol);

  std::vector<sim::Process*> clients;
  for (uint32_t c = 0; c < o.clients; ++c) {
    sim::Process& p = m.load(guest_image("soak_client"));
    uint32_t table = p.symbol("members");
    for (size_t k = 0; k < members.size(); ++k) {
      sim::Bytes rec(128, 0);
      std::memcpy(rec.data(), members[k].path.c_str(), members[k].path.size());
      for (int b = 0; b < 4; ++b) {
        rec[120 + b] = uint8_t(members[k].size >> (8 * b));
        rec[124 + b] = uint8_t(members[k].id >> (8 * b));
      }
      p.write(table + uint32_t(k) * 128, rec);
    }
    p.write32(p.symbol("member_count"), uint32_t(members.size()));
    p.write32(p.symbol("seed"), uint32_t(rng()) | 1);
    p.write32(p.symbol("requests"), o.requests);
    m.start(p);
    clients.push_back(&p);
  }
  sim::RunResult r = m.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  uint64_t opens = 0, reads = 0, bytes = 0, mismatches = 0, failures = 0;
  for (sim::Process* p : clients) {
    opens += p->read32(p->symbol("opens"));
    reads += p->read32(p->symbol("reads"));
    bytes += p->read32(p->symbol("bytes_checked"));
    mismatches += p->read32(p->symbol("mismatches"));
    failures += p->read32(p->symbol("failures"));
  }
  HeapFigures end = heap_of(*sys.arcvol);
  // Per open: an open_file_info of 8 bytes and a FILE of 12, each a block of its request plus
  // 32 bytes, and a 4-byte slot and a 4-byte value of a handle table that doubles (at most 32
  // bytes an open), whose first 64 slots and values come at once.
  uint64_t kept_per_open = (8 + 32) + (12 + 32) + 32, first_table = 2 * (64 * 4 + 32);
  uint64_t allowed = kept_per_open * opens + first_table;
  uint64_t growth = end.inuse - start.inuse;
  std::vector<sim::Report> left;
  for (const sim::Machine::HeldBuffer& b : m.held_buffers())
    if (!sys.kept_by_design(b)) left.push_back(sim::Report{b.pid, 0, b.text()});

  printf("soak: %u clients x %u requests over %u archives of %u members, seed %llu, %s machine\n", o.clients,
         o.requests, o.archives, o.members, static_cast<unsigned long long>(o.seed), o.native ? "native" : "emulated");
  printf("  requests served  %llu opens, %llu reads\n", static_cast<unsigned long long>(opens),
         static_cast<unsigned long long>(reads));
  printf("  bytes checked    %llu, %llu mismatched, %llu failed requests\n", static_cast<unsigned long long>(bytes),
         static_cast<unsigned long long>(mismatches), static_cast<unsigned long long>(failures));
  if (o.native) printf("  guest instructions not counted on the native machine\n");
  else printf("  guest instructions %llu\n", static_cast<unsigned long long>(r.instructions));
  printf("  wall time        %.1f s\n", seconds);
  printf("  arcvol heap in use %llu -> %llu bytes (%+lld; %llu allowed for %llu opens), runs %llu -> %llu bytes\n",
         static_cast<unsigned long long>(start.inuse), static_cast<unsigned long long>(end.inuse),
         static_cast<long long>(growth), static_cast<unsigned long long>(allowed),
         static_cast<unsigned long long>(opens), static_cast<unsigned long long>(start.allocated),
         static_cast<unsigned long long>(end.allocated));
  bool clean = true;
  for (const sim::Fault& f : m.faults()) printf("  fault: %s\n", f.message().c_str()), clean = false;
  for (const sim::Report& rep : m.reports())
    printf("  report: process %d: %s\n", rep.pid, rep.text.c_str()), clean = false;
  for (const sim::Report& rep : left)
    printf("  left behind: process %d: %s\n", rep.pid, rep.text.c_str()), clean = false;
  if (r.end != sim::RunResult::End::idle) printf("  the run did not finish\n"), clean = false;
  if (reads != uint64_t(o.clients) * o.requests) printf("  not every request was a read\n"), clean = false;
  bool ok = clean && mismatches == 0 && failures == 0 && growth <= allowed;
  printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    fprintf(stderr,
            "usage: soak [--clients N] [--requests N] [--archives N<=9] [--members N] [--seed N]"
            " [--machine emulated|native]\n");
    return 2;
  }
  std::string why;
  if (o.native && !sim::native_machine_available(&why)) {
    printf("soak: skipped, no native machine here: %s\n", why.c_str());
    return 77;
  }
  // A failed tar or a machine error ends the run with a message rather than an abort, and the
  // archives are removed however the run ends.
  std::filesystem::path dir;
  int status = 1;
  try {
    dir = std::filesystem::temp_directory_path() / ("arcvol-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    status = soak(o, dir);
  } catch (const std::exception& e) {
    fprintf(stderr, "soak: %s\n", e.what());
  }
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  return status;
}
