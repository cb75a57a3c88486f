// What the machine costs: guest instructions per second against bare Unicorn on the same code,
// and the host time of one RPC round trip, early and after 100,000 of them. The loops are
// register-only, load-bound, store-bound (byte and word copies) and stack-bound (calls).
#include "figures.h"

#include <sched.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "cpu/emulated/emulated_cpu.h"
#include "cpu/emulated/store_path.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/memory.h"

namespace {

constexpr uint32_t kScratchPages = 640, kReturn = 0xFFFFC000;
// The copies' two buffers lie 1.5 MiB apart: a multiple of 1 MiB would put the two pages of
// every step in the same entry of the engine's 256-entry TLB and time that instead.
constexpr uint32_t kCopyBytes = 1 << 20, kCopyApart = 3 << 19;

// The same image in a bare engine: no hooks, no kernel; the call ends at an unmapped return
// address given as the engine's stop address. Its memory map is the machine's own, so image,
// stack and scratch pages get the layout a process gives them, and it runs as the machine runs
// an engine, with stores to pages that cannot hold code on the inline path.
struct Bare {
  uc_engine* uc = nullptr;
  sim::ElfImage image;
  std::unique_ptr<sim::EngineMemory> engine;
  std::unique_ptr<sim::AddressSpace> mem;
  uint32_t stack_top = 0, scratch = 0;
  explicit Bare(const std::string& path) : image(sim::ElfImage::read(path)) {
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    engine = std::make_unique<sim::EngineMemory>(uc);
    mem = std::make_unique<sim::AddressSpace>(*engine);
    mem->map_image(image);
    stack_top = mem->alloc_stack() + sim::layout::kStackPages * sim::kPage;
    scratch = mem->alloc_scratch(kScratchPages);
  }
  ~Bare() { uc_close(uc); }  // before the memory map frees the host pages
  double run(const char* fn, std::vector<uint32_t> args) {
    std::vector<uint32_t> frame{kReturn};
    frame.insert(frame.end(), args.begin(), args.end());
    uint32_t esp = stack_top - 64;
    uc_mem_write(uc, esp, frame.data(), frame.size() * 4);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    sim::RunningSpace running(*mem);
    auto t0 = bench::Clock::now();
    uc_emu_start(uc, image.find(fn)->value, kReturn, 0, 0);
    return bench::seconds_since(t0);
  }
};

constexpr int kRepeats = 5;

// The same loop in the machine and in the bare twin, the call alone timed. args() gets the
// address of the scratch pages mapped for the run.
void compare(std::vector<bench::Figure>& out, const char* what, const char* fn,
             std::function<std::vector<uint32_t>(uint32_t)> args) {
  std::string image = guest_image("loops");
  bench::Figure machine{std::string(what) + ": machine"}, bare{std::string(what) + ": bare Unicorn"};
  for (int i = 0; i < kRepeats; ++i) {
    sim::Machine m;
    sim::Process& p = m.load(image);
    uint32_t scratch = p.map_scratch(kScratchPages);
    auto t0 = bench::Clock::now();
    m.call(p, fn, args(scratch));
    machine.seconds.push_back(bench::seconds_since(t0));
    machine.instructions = bare.instructions = double(m.instructions());
    Bare twin(image);
    bare.seconds.push_back(twin.run(fn, args(twin.scratch)));
  }
  machine.derived = {{"M instr/s", machine.instructions / machine.min_s() / 1e6},
                     {"overhead %", (machine.min_s() / bare.min_s() - 1) * 100}};
  bare.derived = {{"M instr/s", bare.instructions / bare.min_s() / 1e6}};
  out.push_back(machine);
  out.push_back(bare);
  if (bench::machines().size() < 2) return;
  // The same code, so the same instructions as counted on the emulated machine.
  bench::Figure native{std::string(what) + ": machine" + bench::on(sim::Cpu::native)};
  for (int i = 0; i < kRepeats; ++i) {
    sim::Machine m(bench::options_for(sim::Cpu::native));
    sim::Process& p = m.load(image);
    uint32_t scratch = p.map_scratch(kScratchPages);
    auto t0 = bench::Clock::now();
    m.call(p, fn, args(scratch));
    native.seconds.push_back(bench::seconds_since(t0));
  }
  native.instructions = machine.instructions;
  native.derived = {{"M instr/s", native.instructions / native.min_s() / 1e6},
                    {"x emulated", machine.min_s() / native.min_s()}};
  out.push_back(native);
}

// Round trips between two guest processes: once through a client and handler that touch no
// memory (the kernel's own cost), once through the library's wrappers and a C handler.
void round_trips(std::vector<bench::Figure>& out, const char* what, const char* image, const char* serve,
                 const char* loop, sim::Cpu cpu, sim::MachineOptions options = {}) {
  sim::Machine m(bench::options_for(cpu, options));
  sim::Process& server = m.load(guest_image(image));
  m.call(server, serve);
  sim::Process& client = m.load(guest_image(image == std::string("rpc_bare") ? "rpc_bare" : "rpc_client"));
  client.write32(client.symbol("server_pid"), uint32_t(server.pid()));
  constexpr uint32_t kTrips = 1000;
  auto batch = [&](const std::string& name) {
    bench::Figure f = bench::measure(name, kRepeats, [&] {
      uint64_t before = m.instructions();
      m.call(client, loop, {kTrips});
      return m.instructions() - before;
    });
    f.instructions = cpu == sim::Cpu::native ? -1 : f.instructions / kTrips;
    for (double& s : f.seconds) s /= kTrips;
    f.derived = {{"us/trip", f.min_s() * 1e6}};
    return f;
  };
  out.push_back(batch(std::string("RPC round trip, ") + what + bench::on(cpu)));
  m.call(client, loop, {100'000});
  out.push_back(batch(std::string("RPC round trip, ") + what + ", after 100,000 more" + bench::on(cpu)));
}

// The native machine's waits, each side spinning a little before it sleeps or sleeping at once,
// on every core this process may use and on two of them: the processes the machine starts keep
// the cores it had then.
void native_waits(std::vector<bench::Figure>& out) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++taken;
  for (bool on_two : {false, true})
    for (bool spin : {true, false}) {
      sim::MachineOptions o;
      o.native_spin = spin;
      std::string what = std::string("libc and a C handler, ") + (spin ? "spin first" : "futex only") + ", " +
                         (on_two ? "2 cores" : std::to_string(CPU_COUNT(&all)) + " cores");
      sched_setaffinity(0, sizeof two, on_two ? &two : &all);
      round_trips(out, what.c_str(), "rpc_server", "main", "call_many", sim::Cpu::native, o);
      sched_setaffinity(0, sizeof all, &all);
    }
}

// One kernel call (getpid) from one of the library's sites, a round trip into the kernel and
// back: on the native machine through the gate, with the counts that show it.
void kernel_calls(std::vector<bench::Figure>& out, sim::Cpu cpu) {
  constexpr uint32_t kCalls = 100'000;
  sim::Machine m(bench::options_for(cpu));
  sim::Process& p = m.load(guest_image("loops"));
  bench::Figure f = bench::measure("kernel call (getpid) from a library site" + bench::on(cpu), kRepeats, [&] {
    uint64_t before = m.instructions();
    m.call(p, "getpid_many", {kCalls});
    return m.instructions() - before;
  });
  f.instructions = cpu == sim::Cpu::native ? -1 : f.instructions / kCalls;
  for (double& s : f.seconds) s /= kCalls;
  f.derived = {{"us/call", f.min_s() * 1e6}};
  if (cpu == sim::Cpu::native)
    f.derived.push_back(
        {"% through the gate", 100.0 * double(p.gate_calls()) / double(p.gate_calls() + p.trapped_calls())});
  out.push_back(f);
}

}  // namespace

std::vector<bench::Figure> bench::machine_figures() {
  std::vector<Figure> out;
  compare(out, "compute loop", "compute", [](uint32_t) { return std::vector<uint32_t>{20'000'000}; });
  compare(out, "load loop", "sum_words", [](uint32_t at) { return std::vector<uint32_t>{at, 4096, 20'000'000}; });
  compare(out, "byte copy loop", "copy_bytes", [](uint32_t at) {
    return std::vector<uint32_t>{at + kCopyApart, at, kCopyBytes};
  });
  compare(out, "word copy loop", "copy_words", [](uint32_t at) {
    return std::vector<uint32_t>{at + kCopyApart, at, kCopyBytes / 4};
  });
  compare(out, "call loop", "call_nests", [](uint32_t) { return std::vector<uint32_t>{50'000}; });
  for (sim::Cpu cpu : machines()) {
    kernel_calls(out, cpu);
    round_trips(out, "kernel path only", "rpc_bare", "serve_pong", "ping_many", cpu);
    if (cpu == sim::Cpu::emulated) round_trips(out, "libc and a C handler", "rpc_server", "main", "call_many", cpu);
    else native_waits(out);
  }
  return out;
}
