// A kernel call from 32-bit code run natively on this host, round trip into an empty handler:
// through a patched site and the gate, against int $0x50 caught as SIGSEGV and resumed past the
// instruction. Skipped, with one line, where the host cannot run 32-bit code.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cpu/native/gate.h"
#include "figures.h"
#include "machine/kernel_abi.h"

namespace {

using bench::Figure;

constexpr uint32_t kCalls = 200000;
constexpr uint32_t kLeave = 99;
constexpr int kRepeats = 5;

uint64_t gate_calls, traps;

void empty_handler(sim::native::GateRegs& r) noexcept {
  if (r.eax == kLeave) return sim::native::leave_guest();
  ++gate_calls;
}

void resume_past_int(int, siginfo_t*, void* context) {
  greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* ip = reinterpret_cast<const uint8_t*>(uintptr_t(uint32_t(g[REG_RIP])));
  if (ip[0] != 0xCD || ip[1] != sim::kKernelCallVector) _exit(3);
  ++traps;
  g[REG_RIP] += 2;
}

uint8_t* low_page(int prot) {
  void* p = mmap(nullptr, sim::kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("no page below 4 GiB");
  return static_cast<uint8_t*>(p);
}

uint32_t low(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// kCalls kernel calls in a loop, at a site patched to the gate or left to trap; then a patched
// call that ends the run.
std::vector<uint8_t> call_loop(bool patched, uint32_t gate) {
  std::vector<uint8_t> b = {0xB9,
                            uint8_t(kCalls),
                            uint8_t(kCalls >> 8),
                            uint8_t(kCalls >> 16),
                            0,  // mov $n, %ecx
                            0xB8,
                            1,
                            0,
                            0,
                            0};  // loop: mov $1, %eax
  auto site = [&](bool patch) {
    size_t at = b.size();
    b.insert(b.end(), std::begin(sim::kKernelCallSite), std::end(sim::kKernelCallSite));
    if (patch) sim::native::patch_site(b.data() + at, gate);
  };
  site(patched);
  b.insert(b.end(), {0x49, 0x75, uint8_t(5 - int(b.size() + 3))});  // dec %ecx; jnz loop
  b.insert(b.end(), {0xB8, kLeave, 0, 0, 0});
  site(true);
  b.insert(b.end(), {0x0F, 0x0B});  // ud2, never reached
  return b;
}

}  // namespace

std::vector<Figure> bench::gate_figures() {
  if (std::string why = sim::native::why_no_32bit_code(); !why.empty()) {
    printf("gate and trap figures skipped: %s\n", why.c_str());
    return {};
  }
  uint8_t* gate_page = low_page(PROT_NONE);
  munmap(gate_page, sim::kPage);
  sim::native::Gate gate(low(gate_page), empty_handler);
  uint8_t* code = low_page(PROT_READ | PROT_WRITE);
  uint8_t* stack = low_page(PROT_READ | PROT_WRITE);

  std::vector<uint8_t> alt(1 << 16);
  stack_t ss{}, old_ss{};
  ss.ss_sp = alt.data(), ss.ss_size = alt.size();
  struct sigaction sa {
  }, old{};
  sa.sa_sigaction = resume_past_int;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaltstack(&ss, &old_ss);
  sigaction(SIGSEGV, &sa, &old);

  std::vector<Figure> out;
  for (bool patched : {true, false}) {
    std::vector<uint8_t> loop = call_loop(patched, gate.address());
    mprotect(code, sim::kPage, PROT_READ | PROT_WRITE);
    std::memcpy(code, loop.data(), loop.size());
    mprotect(code, sim::kPage, PROT_READ | PROT_EXEC);
    Figure f{patched ? "kernel call from 32-bit code through the gate" : "kernel call from 32-bit code as SIGSEGV"};
    gate_calls = traps = 0;
    for (int i = 0; i < kRepeats; ++i) {
      auto t0 = bench::Clock::now();
      sim::native::run_guest(low(code), low(stack + sim::kPage));
      f.seconds.push_back(bench::seconds_since(t0));
    }
    f.derived = {{"ns/call", f.min_s() / kCalls * 1e9},
                 {"through the gate", double(gate_calls) / kRepeats},
                 {"trapped", double(traps) / kRepeats}};
    out.push_back(f);
  }
  out[1].derived.push_back({"x the gate", out[1].min_s() / out[0].min_s()});

  sigaction(SIGSEGV, &old, nullptr);
  sigaltstack(&old_ss, nullptr);
  munmap(code, sim::kPage);
  munmap(stack, sim::kPage);
  return out;
}
