// What the machine costs: guest instructions per second against bare Unicorn on the same code,
// and the host time of one RPC round trip, early and after 100,000 of them.
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest_support.h"
#include "machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr uint32_t kScratch = 0xA0000000, kStackTop = 0x90100000, kReturn = 0xFFFFC000;

// The same image in a bare engine: no hooks, no kernel; the call ends at an unmapped return
// address given as the engine's stop address.
struct Bare {
  uc_engine* uc = nullptr;
  sim::ElfImage image;
  explicit Bare(const std::string& path) : image(sim::ElfImage::read(path)) {
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    for (const sim::Segment& s : image.segments()) {
      uint32_t first = s.vaddr & ~0xFFFu, end = (s.vaddr + s.memsz + 0xFFF) & ~0xFFFu;
      uc_mem_map(uc, first, end - first, UC_PROT_ALL);
      uc_mem_write(uc, s.vaddr, s.bytes.data(), s.bytes.size());
    }
    uc_mem_map(uc, kStackTop - 0x10000, 0x10000, UC_PROT_ALL);
    uc_mem_map(uc, kScratch, 1 << 21, UC_PROT_ALL);
  }
  ~Bare() { uc_close(uc); }
  double run(const char* fn, std::vector<uint32_t> args) {
    std::vector<uint32_t> frame{kReturn};
    frame.insert(frame.end(), args.begin(), args.end());
    uint32_t esp = kStackTop - 64;
    uc_mem_write(uc, esp, frame.data(), frame.size() * 4);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    auto t0 = Clock::now();
    uc_emu_start(uc, image.find(fn)->value, kReturn, 0, 0);
    return seconds_since(t0);
  }
};

// Each figure is the best of a few runs: the machine this runs on is shared.
constexpr int kRepeats = 5;

void compare(const char* what, const char* fn, std::vector<uint32_t> args) {
  std::string image = guest_image("loops");
  double machine_s = 1e9, bare_s = 1e9, instructions = 0;
  for (int i = 0; i < kRepeats; ++i) {
    sim::Machine m;
    sim::Process& p = m.load(image);
    if (std::strcmp(fn, "compute") != 0) p.map_scratch(512);
    auto t0 = Clock::now();
    m.call(p, fn, args);
    machine_s = std::min(machine_s, seconds_since(t0));
    instructions = double(m.instructions());
    Bare bare(image);
    bare_s = std::min(bare_s, bare.run(fn, args));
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
  compare("compute", "compute", {20'000'000});
  compare("loads", "sum_words", {kScratch, 4096, 20'000'000});
  compare("byte copy", "copy_bytes", {kScratch + (1 << 20), kScratch, 1 << 20});
  round_trips("kernel path only (8-byte messages)", "rpc_bare", "serve_pong", "ping_many");
  round_trips("libc wrappers and a C echo handler", "rpc_server", "main", "call_many");
}
