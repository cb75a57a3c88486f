// The native machine's gate on this host: hand-written 32-bit code below 4 GiB, its kernel-call
// site patched into the far call, run in 32-bit mode. The handler sees the call's registers on a
// host stack with the host's TLS and floating-point modes, and the 32-bit side gets the results
// back and its own registers and modes kept. Skipped where the host cannot run 32-bit code.
#include "cpu/native/gate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "guest_support.h"

namespace {

using sim::native::GateRegs;

const std::string& why_not_here() {
  static const std::string why = sim::native::why_no_32bit_code();
  return why;
}

#define SKIP_WITHOUT_32BIT_CODE() \
  if (!why_not_here().empty()) GTEST_SKIP() << "no 32-bit code on this host: " << why_not_here()

uint32_t low(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A page below 4 GiB, unmapped when done.
struct LowPage {
  uint8_t* p;
  explicit LowPage(int prot = PROT_READ | PROT_WRITE) {
    p = static_cast<uint8_t*>(mmap(nullptr, sim::kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (p == MAP_FAILED) throw std::runtime_error("no page below 4 GiB");
  }
  ~LowPage() { munmap(p, sim::kPage); }
  LowPage(const LowPage&) = delete;
  LowPage& operator=(const LowPage&) = delete;
  uint32_t at(uint32_t offset = 0) const { return low(p + offset); }
};

// A gate on a free page below 4 GiB.
struct TestGate {
  uint32_t address = [] {
    LowPage probe(PROT_NONE);
    return probe.at();
  }();  // free again once the probe is unmapped
  sim::native::Gate gate;
  explicit TestGate(sim::native::GateHandler h) : gate(address, h) {}
};

// The few 32-bit instructions the snippets use.
enum Reg : uint8_t { eax = 0, ecx = 1, edx = 2, ebx = 3, esp = 4, ebp = 5, esi = 6, edi = 7 };
struct Snippet {
  std::vector<uint8_t> b;
  void imm32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  void mov(Reg r, uint32_t v) { b.push_back(0xB8 + r), imm32(v); }
  void store(Reg r, uint32_t at) { b.push_back(0x89), b.push_back(uint8_t(r << 3 | 5)), imm32(at); }
  void memory_op(std::initializer_list<uint8_t> opcode, uint8_t digit, uint32_t at) {
    b.insert(b.end(), opcode), b.push_back(uint8_t(digit << 3 | 5)), imm32(at);
  }
  void ldmxcsr(uint32_t at) { memory_op({0x0F, 0xAE}, 2, at); }
  void stmxcsr(uint32_t at) { memory_op({0x0F, 0xAE}, 3, at); }
  void fldcw(uint32_t at) { memory_op({0xD9}, 5, at); }
  void fnstcw(uint32_t at) { memory_op({0xD9}, 7, at); }
  size_t site() {  // a kernel-call site as the library writes it; its offset
    b.insert(b.end(), std::begin(sim::kKernelCallSite), std::end(sim::kKernelCallSite));
    return b.size() - sizeof sim::kKernelCallSite;
  }
  void leave() {  // a site that asks the handler to end the run, then ud2
    mov(eax, kLeave), site(), b.push_back(0x0F), b.push_back(0x0B);
  }
  static constexpr uint32_t kLeave = 99;
};

// Code below 4 GiB with every site of the snippet patched to the gate, and a stack page.
struct Loaded {
  LowPage code, stack;
  Loaded(const Snippet& s, uint32_t gate) {
    std::memcpy(code.p, s.b.data(), s.b.size());
    for (size_t at = 0; at + sizeof sim::kKernelCallSite <= s.b.size(); ++at)
      if (std::memcmp(code.p + at, sim::kKernelCallSite, sizeof sim::kKernelCallSite) == 0)
        sim::native::patch_site(code.p + at, gate);
    mprotect(code.p, sim::kPage, PROT_READ | PROT_EXEC);
  }
  void run() { sim::native::run_guest(code.at(), stack.at(sim::kPage)); }
};

// What the handler of the call tests saw, on its own thread.
struct Seen {
  std::vector<GateRegs> calls;
  uint32_t mxcsr = 0;
  uint16_t fpu_control = 0;
  float quotient = 0;
};
thread_local Seen seen;

void answer(GateRegs& r) noexcept {
  if (r.eax == Snippet::kLeave) return sim::native::leave_guest();
  seen.calls.push_back(r);
  seen.mxcsr = _mm_getcsr();
  asm("fnstcw %0" : "=m"(seen.fpu_control));
  volatile float zero = 0;
  seen.quotient = 1.0f / zero;  // faults if the guest's unmasked exceptions reached the host
  r.ebx = ~r.ebx;
  r.ecx = r.ecx + 1;
  r.edi = r.eax ^ 0xD1D1D1D1;
}

struct CallCase {
  const char* name;
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
  uint32_t guest_mxcsr;
  uint16_t guest_fpu_control;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class GateCall : public testing::TestWithParam<CallCase> {};

TEST_P(GateCall, HandlerSeesTheCallAndTheCallerItsResults) {
  SKIP_WITHOUT_32BIT_CODE();
  const CallCase& c = GetParam();
  TestGate gate(answer);
  LowPage data;
  // data: the guest's modes to load at 0 and 4; what it saw after the call from 16 on.
  enum : uint32_t { kModes = 0, kFpu = 4, kOut = 16, kWords = 9 };
  std::memcpy(data.p + kModes, &c.guest_mxcsr, 4);
  std::memcpy(data.p + kFpu, &c.guest_fpu_control, 2);
  std::memset(data.p + kOut, 0xA5, kWords * 4 + 16);

  Snippet s;
  s.ldmxcsr(data.at(kModes));
  s.fldcw(data.at(kFpu));
  for (auto [r, v] :
       {std::pair{eax, c.eax}, {ebx, c.ebx}, {ecx, c.ecx}, {edx, c.edx}, {esi, c.esi}, {edi, c.edi}, {ebp, c.ebp}})
    s.mov(r, v);
  s.site();
  int word = 0;
  for (Reg r : {eax, ebx, ecx, edx, esi, edi, ebp, esp}) s.store(r, data.at(kOut + 4 * word++));
  s.stmxcsr(data.at(kOut + 32));
  s.fnstcw(data.at(kOut + 36));
  s.leave();  // which puts the host's modes back
  Loaded code(s, gate.address);
  uint32_t stack_top = code.stack.at(sim::kPage);

  seen = {};
  uint32_t host_mxcsr = _mm_getcsr();
  code.run();

  ASSERT_EQ(seen.calls.size(), 1u);
  const GateRegs& r = seen.calls[0];
  EXPECT_EQ(r.eax, c.eax);
  EXPECT_EQ(r.ebx, c.ebx);
  EXPECT_EQ(r.ecx, c.ecx);
  EXPECT_EQ(r.edx, c.edx);
  EXPECT_EQ(r.esi, c.esi);
  EXPECT_EQ(r.edi, c.edi);
  EXPECT_EQ(r.ebp, c.ebp);
  EXPECT_EQ(r.esp, stack_top) << "esp as at the site";
  EXPECT_EQ(seen.mxcsr & ~0x3Fu, host_mxcsr & ~0x3Fu) << "the handler runs with the host's MXCSR";
  EXPECT_EQ(seen.fpu_control, 0x037F) << "and the host's x87 control word";
  EXPECT_TRUE(std::isinf(seen.quotient));

  uint32_t out[kWords];
  std::memcpy(out, data.p + kOut, sizeof out);
  uint32_t want[] = {c.eax, ~c.ebx, c.ecx + 1, c.edx, c.esi, c.eax ^ 0xD1D1D1D1, c.ebp, stack_top};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << "register " << i << " after the call";
  EXPECT_EQ(out[8] & ~0x3Fu, c.guest_mxcsr) << "the guest's MXCSR is its own again";
  uint16_t fpu;
  std::memcpy(&fpu, data.p + kOut + 36, 2);
  EXPECT_EQ(fpu, c.guest_fpu_control);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(data.p[kOut + 38 + i], 0xA5) << "sentinel " << i;
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, host_mxcsr & ~0x3Fu) << "the host's MXCSR after the run";
  uint16_t host_fpu;
  asm("fnstcw %0" : "=m"(host_fpu));
  EXPECT_EQ(host_fpu, 0x037F) << "the host's x87 control word after the run";
}

INSTANTIATE_TEST_SUITE_P(RegisterSets, GateCall,
                         testing::Values(CallCase{"small", 15, 1, 2, 3, 4, 5, 6, 0x1F80, 0x037F},
                                         CallCase{"top_bits", 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFE,
                                                  0x80000001, 0, 0xFFFFFFFF, 0x7F80,
                                                  0x0F7F},  // rounding toward zero in both units
                                         CallCase{"exceptions_unmasked", 7, 0, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0,
                                                  0x0F0F0F0F, 0xF0F0F0F0, 0x0000, 0x0340}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many calls from two host threads at once through one gate: each on its own host stack, each
// handler's thread-local state its own.
thread_local uint32_t calls_on_this_thread;

void count(GateRegs& r) noexcept {
  if (r.eax == Snippet::kLeave) return sim::native::leave_guest();
  ++calls_on_this_thread;
  r.ebx = r.ebx + 1;
}

TEST(Gate, TwoThreadsCallAtOnceEachOnItsOwnStack) {
  SKIP_WITHOUT_32BIT_CODE();
  TestGate gate(count);
  constexpr uint32_t kCalls = 20000;
  LowPage data;
  std::memset(data.p, 0xA5, 16);
  auto loop = [&](int thread) {
    Snippet s;
    s.mov(ebp, kCalls), s.mov(esi, 0);
    size_t top = s.b.size();
    s.mov(eax, 7), s.b.insert(s.b.end(), {0x89, 0xF3});  // mov %esi, %ebx
    s.site();
    s.b.insert(s.b.end(), {0x89, 0xDE, 0x4D, 0x0F, 0x85});  // mov %ebx, %esi; dec %ebp; jnz top
    s.imm32(uint32_t(top - (s.b.size() + 4)));
    s.store(esi, data.at(4 * thread));
    s.leave();
    return s;
  };
  uint32_t counted[2] = {};
  auto run = [&](int thread) {
    Loaded code(loop(thread), gate.address);
    code.run();
    counted[thread] = calls_on_this_thread;
  };
  std::thread a(run, 0), b(run, 1);
  a.join(), b.join();
  for (int t = 0; t < 2; ++t) {
    uint32_t got;
    std::memcpy(&got, data.p + 4 * t, 4);
    EXPECT_EQ(got, kCalls) << "thread " << t;
    EXPECT_EQ(counted[t], kCalls) << "thread " << t;
  }
  for (int i = 8; i < 16; ++i) EXPECT_EQ(data.p[i], 0xA5) << "sentinel " << i;
}

// The guest's flags across a call through the gate: the handler runs with the alignment-check,
// direction and trap flags clear whatever the guest set (host code assumes DF clear, and
// faults on its unaligned accesses under AC), and the guest has its own flags back after.
thread_local uint64_t handler_flags;

void record_flags(GateRegs& r) noexcept {
  if (r.eax == Snippet::kLeave) return sim::native::leave_guest();
  handler_flags = __builtin_ia32_readeflags_u64();
}

struct FlagsCase {
  const char* name;
  uint32_t set;  // or'ed into EFLAGS before the site
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class GateFlags : public testing::TestWithParam<FlagsCase> {};

TEST_P(GateFlags, TheHandlerRunsWithTheHostsAndTheGuestKeepsItsOwn) {
  SKIP_WITHOUT_32BIT_CODE();
  constexpr uint32_t kAc = 0x40000, kDf = 0x400, kTf = 0x100;
  TestGate gate(record_flags);
  LowPage data;
  std::memset(data.p, 0xA5, 16);
  Snippet s;
  s.b.insert(s.b.end(), {0x9C, 0x81, 0x0C, 0x24}), s.imm32(GetParam().set), s.b.push_back(0x9D);  // pushf; orl; popf
  s.mov(eax, 15);
  s.site();
  s.b.insert(s.b.end(), {0x9C, 0x8F, 0x05}), s.imm32(data.at(4));                               // pushf; pop data+4
  s.b.insert(s.b.end(), {0x9C, 0x81, 0x24, 0x24}), s.imm32(~(kAc | kDf)), s.b.push_back(0x9D);  // pushf; andl; popf
  s.leave();
  Loaded code(s, gate.address);
  handler_flags = ~0ull;
  code.run();
  EXPECT_EQ(handler_flags & (kAc | kDf | kTf), 0u) << std::hex << handler_flags;
  uint32_t after;
  std::memcpy(&after, data.p + 4, 4);
  EXPECT_EQ(after & GetParam().set, GetParam().set) << std::hex << after;
  for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) EXPECT_EQ(data.p[i], 0xA5) << "sentinel " << i;
}

INSTANTIATE_TEST_SUITE_P(Flags, GateFlags,
                         testing::Values(FlagsCase{"alignment_check", 0x40000}, FlagsCase{"direction", 0x400},
                                         FlagsCase{"both", 0x40400}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal handler ends a run the way the trap path of the native machine does: in 64-bit mode
// at leave_address() on the thread's host stack.
void leave_on_trap(int, siginfo_t*, void* context) {
  greg_t* g = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* ip = reinterpret_cast<const uint8_t*>(uintptr_t(uint32_t(g[REG_RIP])));
  if (ip[0] != 0xCD || ip[1] != 0x50) _exit(3);
  seen.calls.push_back(GateRegs{uint32_t(g[REG_RAX]), uint32_t(g[REG_RBX])});
  g[REG_RIP] = greg_t(sim::native::leave_address());
  g[REG_RSP] = greg_t(sim::native::this_gate_thread().host_rsp);
  g[REG_CSGSFS] = (g[REG_CSGSFS] & ~0xFFFFll) | sim::native::kHostCodeSelector;
}

TEST(Gate, AnUnpatchedIntTrapsAndTheTrapCanEndTheRun) {
  SKIP_WITHOUT_32BIT_CODE();
  TestGate gate(answer);
  Snippet s;
  s.mov(eax, 15), s.mov(ebx, 0x1234);
  s.site();
  s.mov(eax, 21), s.mov(ebx, 0x5678);
  s.b.insert(s.b.end(), {0xCD, 0x50, 0x0F, 0x0B});  // int $0x50 not at a site, then ud2
  Loaded code(s, gate.address);

  std::vector<uint8_t> alt(1 << 16);
  stack_t ss{}, old_ss{};
  ss.ss_sp = alt.data(), ss.ss_size = alt.size();
  ASSERT_EQ(sigaltstack(&ss, &old_ss), 0);
  struct sigaction sa {
  }, old{};
  sa.sa_sigaction = leave_on_trap;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
  seen = {};
  uint32_t host_mxcsr = _mm_getcsr();
  code.run();
  sigaction(SIGSEGV, &old, nullptr);
  sigaltstack(&old_ss, nullptr);

  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[0].eax, 15u) << "the patched site went through the gate";
  EXPECT_EQ(seen.calls[0].ebx, 0x1234u);
  EXPECT_EQ(seen.calls[1].eax, 21u) << "the other int trapped";
  EXPECT_EQ(seen.calls[1].ebx, 0x5678u);
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, host_mxcsr & ~0x3Fu);
  EXPECT_EQ(sim::native::this_gate_thread().leave, 0u);
}

// Patching, here on any host: a real image's sites and nothing else.
TEST(PatchedSegments, EverySiteCallsTheGateAndNothingElseChanges) {
  sim::ElfImage image = sim::ElfImage::read(guest_image("kcalls"));
  ASSERT_FALSE(image.kernel_call_sites().empty());
  constexpr uint32_t kGate = 0xFFFFB000;
  std::vector<sim::Segment> patched = sim::native::patched_segments(image, kGate);
  ASSERT_EQ(patched.size(), image.segments().size());
  auto call = sim::native::far_call_to(kGate);
  EXPECT_EQ(call[0], 0x9A);
  size_t rewritten = 0;
  for (size_t i = 0; i < patched.size(); ++i) {
    const sim::Segment &was = image.segments()[i], &now = patched[i];
    ASSERT_EQ(now.bytes.size(), was.bytes.size());
    for (size_t at = 0; at < now.bytes.size();) {
      uint32_t address = now.vaddr + uint32_t(at);
      bool site = std::binary_search(image.kernel_call_sites().begin(), image.kernel_call_sites().end(), address);
      if (site) {
        EXPECT_EQ(std::memcmp(now.bytes.data() + at, call.data(), call.size()), 0) << std::hex << address;
        ++rewritten, at += call.size();
        continue;
      }
      EXPECT_EQ(now.bytes[at], was.bytes[at]) << "byte at 0x" << std::hex << address;
      ++at;
    }
  }
  EXPECT_EQ(rewritten, image.kernel_call_sites().size());
}

struct NotASite {
  const char* name;
  std::array<uint8_t, 7> bytes;
};

void PrintTo(const NotASite& c, std::ostream* os) { *os << c.name; }

class PatchRefuses : public testing::TestWithParam<NotASite> {};

TEST_P(PatchRefuses, BytesThatAreNotASite) {
  std::array<uint8_t, 8> code{};
  std::copy(GetParam().bytes.begin(), GetParam().bytes.end(), code.begin());
  code[7] = 0xA5;
  std::array<uint8_t, 8> before = code;
  EXPECT_THROW(sim::native::patch_site(code.data(), 0x1000), std::runtime_error);
  EXPECT_EQ(code, before);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PatchRefuses,
                         testing::Values(NotASite{"int_after_plain_nops", {0x90, 0x90, 0x90, 0x90, 0x90, 0xCD, 0x50}},
                                         NotASite{"other_vector", {0x0F, 0x1F, 0x44, 0x00, 0x00, 0xCD, 0x80}},
                                         NotASite{"patched_already", {0x9A, 0x00, 0x10, 0x00, 0x00, 0x33, 0x00}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
