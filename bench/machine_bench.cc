// What the machine costs: guest instructions per second against bare Unicorn on the same code,
// and the host time of one RPC round trip, early and after 100,000 of them. The loops are
// register-only, load-bound, store-bound (byte and word copies) and stack-bound (calls).
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "guest_support.h"
#include "machine.h"
#include "memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr uint32_t kScratchPages = 640, kReturn = 0xFFFFC000;
// The copies' two buffers lie 1.5 MiB apart: a multiple of 1 MiB would put the two pages of
// every step in the same entry of the engine's 256-entry TLB and time that instead.
constexpr uint32_t kCopyBytes = 1 << 20, kCopyApart = 3 << 19;

// The same image in a bare engine: no hooks, no kernel; the call ends at an unmapped return
// address given as the engine's stop address. Its memory map is the machine's own, so image,
// stack and scratch pages get the layout a process gives them.
struct Bare {
  uc_engine* uc = nullptr;
  sim::ElfImage image;
  std::unique_ptr<sim::AddressSpace> mem;
  uint32_t stack_top = 0, scratch = 0;
  explicit Bare(const std::string& path) : image(sim::ElfImage::read(path)) {
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    mem = std::make_unique<sim::AddressSpace>(uc);
    mem->map_image(image);
    stack_top = mem->alloc_stack() + sim::layout::kStackPages * sim::kPage;
    scratch = mem->alloc_scratch(kScratchPages);
  }
  ~Bare() { uc_close(uc); }   // before the memory map frees the host pages
  double run(const char* fn, std::vector<uint32_t> args) {
    std::vector<uint32_t> frame{kReturn};
    frame.insert(frame.end(), args.begin(), args.end());
    uint32_t esp = stack_top - 64;
    uc_mem_write(uc, esp, frame.data(), frame.size() * 4);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    auto t0 = Clock::now();
    uc_emu_start(uc, image.find(fn)->value, kReturn, 0, 0);
    return seconds_since(t0);
  }
};

// Each figure is the best of a few runs: the machine this runs on is shared.
constexpr int kRepeats = 5;

// args() gets the address of the scratch pages mapped for the run.
void compare(const char* what, const char* fn, std::function<std::vector<uint32_t>(uint32_t)> args) {
  std::string image = guest_image("loops");
  double machine_s = 1e9, bare_s = 1e9, instructions = 0;
  for (int i = 0; i < kRepeats; ++i) {
    sim::Machine m;
    sim::Process& p = m.load(image);
    uint32_t scratch = p.map_scratch(kScratchPages);
    auto t0 = Clock::now();
    m.call(p, fn, args(scratch));
    machine_s = std::min(machine_s, seconds_since(t0));
    instructions = double(m.instructions());
    Bare bare(image);
    bare_s = std::min(bare_s, bare.run(fn, args(bare.scratch)));
  }
  printf("%-10s %12.0f instructions  machine %7.1f M/s  bare Unicorn %7.1f M/s  overhead %+5.1f%%\n", what,
         instructions, instructions / machine_s / 1e6, instructions / bare_s / 1e6, (machine_s / bare_s - 1) * 100);
}

// Round trips between two guest processes: once through a client and handler that touch no
// memory (the kernel's own cost), once through the library's wrappers and a C handler.
void round_trips(const char* what, const char* image, const char* serve, const char* loop) {
  sim::Machine m;
  sim::Process& server = m.load(guest_image(image));
  m.call(server, serve);
  sim::Process& client = m.load(guest_image(image == std::string("rpc_bare") ? "rpc_bare" : "rpc_client"));
  client.write32(client.symbol("server_pid"), uint32_t(server.pid()));
  auto batch = [&](uint32_t n) {
    double best = 1e9;
    for (int i = 0; i < kRepeats; ++i) {
      auto t0 = Clock::now();
      m.call(client, loop, {n});
      best = std::min(best, seconds_since(t0) / n * 1e6);
    }
    return best;
  };
  double first = batch(1000);
  m.call(client, loop, {100'000});
  double later = batch(1000);
  printf("rpc round trip, %s: %.2f us at the start, %.2f us after 100,000 more\n", what, first, later);
}

}  // namespace

int main() {
  compare("compute", "compute", [](uint32_t) { return std::vector<uint32_t>{20'000'000}; });
  compare("loads", "sum_words", [](uint32_t at) { return std::vector<uint32_t>{at, 4096, 20'000'000}; });
  compare("byte copy", "copy_bytes", [](uint32_t at) { return std::vector<uint32_t>{at + kCopyApart, at, kCopyBytes}; });
  compare("word copy", "copy_words",
          [](uint32_t at) { return std::vector<uint32_t>{at + kCopyApart, at, kCopyBytes / 4}; });
  compare("calls", "call_nests", [](uint32_t) { return std::vector<uint32_t>{50'000}; });
  round_trips("kernel path only (8-byte messages)", "rpc_bare", "serve_pong", "ping_many");
  round_trips("libc wrappers and a C echo handler", "rpc_server", "main", "call_many");
}
