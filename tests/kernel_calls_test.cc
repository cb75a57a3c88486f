// The kernel-call wrappers, the start routine and the spin lock, run as i386 code, and the
// machine kernel's own answers to the calls that ask about processes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using sim::KernelCall;
using sim::Machine;
using sim::MachineOptions;

// The register check skips any column holding this value, so a row cannot use 0xDEADBEEF as a
// value that must really be loaded.
constexpr uint32_t kAny = 0xDEADBEEF;  // a register the wrapper may leave as it likes

// One row drives one wrapper: it is called with args, its registers at the trap are compared with
// the five expected values, and answer is what it finds in the result registers afterwards. The
// eax column is compared unconditionally, so kAny has no meaning there.
struct WrapperCase {
  const char* wrapper;
  std::vector<uint32_t> args;
  uint32_t eax, ebx, ecx, edx, esi;  // expected at the trap
  KernelCall answer;                 // result registers the recording kernel writes
  // Left empty, the wrapper's result is not looked at.
  std::optional<uint32_t> returns;   // the wrapper's result, when it has one
  bool byte_result = false;          // a char result: only AL is defined
};

void PrintTo(const WrapperCase& c, std::ostream* os) { *os << c.wrapper; }

// Fills only the three registers a wrapper may take its result from; everything else in the
// KernelCall keeps its default.
KernelCall result(uint32_t ebx, uint32_t ecx, uint32_t edi) {
  KernelCall k;
  k.result_ebx = ebx;
  k.result_ecx = ecx;
  k.result_edi = edi;
  return k;
}

// Three different non-zero values for rows where the wrapper's result does not come from the
// kernel. The pthread_create row expects 0 although these were written, so a result register
// passed through by mistake would show.
const KernelCall kNoAnswer = result(0x11111111, 0x22222222, 0x33333333);

class Wrapper : public testing::TestWithParam<WrapperCase> {};

// The handler replaces the kernel's answer with the row's, so the test sees both halves of a
// wrapper: which registers it loads before the trap and which one it returns after it.
TEST_P(Wrapper, LoadsItsRegistersAndReturnsItsResultRegister) {
  const WrapperCase& c = GetParam();
  TestMachine m(MachineOptions{.record_kernel_calls = true});
  sim::Process& p = m.load(guest_image("kcalls"));
  // Only result registers are written here; the input registers are left for the recording that is
  // compared below.
  m.intercept_kernel_call = [&](KernelCall& k) {
    k.result_ebx = c.answer.result_ebx;
    k.result_ecx = c.answer.result_ecx;
    k.result_edi = c.answer.result_edi;
    return true;
  };
  uint32_t got = m.call(p, c.wrapper, c.args);

  // Exactly one trap is allowed, and the check must stop the test because the next line indexes
  // the first record.
  ASSERT_EQ(m.kernel_calls().size(), 1u);
  const KernelCall& k = m.kernel_calls()[0];
  EXPECT_EQ(k.eax, c.eax);
  // Spelling out std::tuple in the first element fixes the element type, which the other braced
  // elements then convert to.
  for (auto [want, seen, name] :
       {std::tuple{c.ebx, k.ebx, "ebx"}, {c.ecx, k.ecx, "ecx"}, {c.edx, k.edx, "edx"}, {c.esi, k.esi, "esi"}})
    if (want != kAny) EXPECT_EQ(seen, want) << name;
  // For a char result the upper 24 bits of EAX are undefined and must be masked off. An answer of
  // 0xABC01 in ECX gives 0x01, so 1 is expected, while 0x100 gives 0.
  if (c.returns) EXPECT_EQ(c.byte_result ? got & 0xFF : got, *c.returns);
}

// The columns after args are eax, ebx, ecx, edx and esi. Argument order and register order can
// differ: pthread_create(0x4440, 0, 0x4000, 77) must put the routine 0x4000 in EBX and the pointer
// 0x4440 in ECX. Two wrappers may share a call number, and the shorter one then passes zero for
// what it lacks: alloc_memory sets ECX to 0 and put_data sets ESI to 0. In the rows expecting a
// false byte, EBX and EDI are non-zero, so reading the wrong register fails.
INSTANTIATE_TEST_SUITE_P(
    EveryCall, Wrapper,
    testing::Values(
        WrapperCase{"create_proc", {0x1001, 0x2002, 0x3003, 0x4004}, 0, 0x1001, 0x2002, 0x3003, 0x4004, kNoAnswer, {}},
        WrapperCase{"yield", {}, 1, 0, kAny, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"block_thread", {3}, 2, 3, kAny, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"unblock_thread", {5, 6}, 3, 5, 6, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"getpid", {}, 6, kAny, kAny, kAny, kAny, result(1234, 0, 0), 1234},
        WrapperCase{"alloc_memory", {5}, 7, 5, 0, kAny, kAny, result(0x10000000, 9, 9), 0x10000000},
        WrapperCase{"alloc_memory_virt", {5, 0x5000}, 7, 5, 0x5000, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"map_phys", {0x3000, 2}, 8, 0x3000, 2, kAny, kAny, result(0x80000000, 0, 0), 0x80000000},
        WrapperCase{"new_address_space", {}, 9, kAny, kAny, kAny, kAny, result(0x7000, 0, 0), 0x7000},
        WrapperCase{"copy_data", {0x7000, 0x2000, 300, 0x9000}, 10, 0x7000, 0x2000, 300, 0x9000, kNoAnswer, {}},
        WrapperCase{"put_data", {0x7000, 0x2000, 300}, 10, 0x7000, 0x2000, 300, 0, result(0x5000, 0, 0), 0x5000},
        WrapperCase{"serial_print", {0x1234}, 11, 0x1234, kAny, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"pthread_create", {0x4440, 0, 0x4000, 77}, 14, 0x4000, 0x4440, 77, kAny, kNoAnswer, 0},
        WrapperCase{"rpc_call", {2, 0x100, 0x200, 12}, 15, 2, 0x100, 0x200, 12, result(1, 2, 0xC0001000), 0xC0001000},
        WrapperCase{"rpc_register_func", {0x100, 0x4000}, 16, 0x100, 0x4000, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"rpc_deallocate_buf", {0xC0000FF4, 12}, 17, 0xC0000FF4, 12, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"rpc_return", {0x300, 8}, 18, 0x300, 8, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"check_proc_exists", {9}, 20, 9, kAny, kAny, kAny, result(0, 0xABC01, 0), 1, true},
        WrapperCase{"check_proc_exists", {9}, 20, 9, kAny, kAny, kAny, result(7, 0x100, 7), 0, true},
        WrapperCase{"rpc_mark_as_init", {}, 21, kAny, kAny, kAny, kAny, kNoAnswer, {}},
        WrapperCase{"rpc_is_init", {4}, 22, 4, kAny, kAny, kAny, result(0, 0xFF, 0), 0xFF, true},
        WrapperCase{"rpc_is_init", {4}, 22, 4, kAny, kAny, kAny, result(1, 0x7700, 1), 0, true}));

// check_proc_exists and rpc_is_init answered by the machine's kernel, asked through the
// wrappers by a real guest: a process is there until it is stopped, and ready for RPC once
// it has called rpc_mark_as_init; a native service is both.
struct Processes {
  // Declared first because members are initialized in declaration order and the references below
  // are all obtained from this machine.
  TestMachine m;
  sim::Process& asker;
  sim::Process& server;    // registered its handlers and marked itself ready
  sim::Process& unmarked;  // never called rpc_mark_as_init
  sim::Process& stopped;   // faulted in main
  struct : sim::NativeService {
    void on_call(Machine&, std::shared_ptr<sim::Call> call) override { call->reply({}); }
  } service;
  int native_pid;

  // A process from load has no thread running its start routine yet, while spawn gets one going.
  // The asker and the unmarked process therefore stay idle and alive during the run.
  Processes()
      : asker(m.load(guest_image("kcalls"))),
        server(m.spawn(guest_image("rpc_server"))),
        unmarked(m.load(guest_image("kcalls"))),
        stopped(m.spawn(guest_image("faults"))),
        native_pid(m.add_native(&service)) {
    // The server marks itself ready and the faulting process stops during this run, so it has to
    // finish before the first question is asked.
    m.run();
  }
  // Both wrappers return a char, so only the low byte of the result is tested.
  bool ask(const char* call, int pid) { return (m.call(asker, call, {uint32_t(pid)}) & 0xFF) != 0; }
};

// The pid is a function because rows are built before any machine exists; it is evaluated once the
// test has its own Processes.
struct ProcessQuery {
  const char* target;
  std::function<int(Processes&)> pid;
  bool exists, ready;
};

void PrintTo(const ProcessQuery& c, std::ostream* os) { *os << c.target; }

class KernelAnswers : public testing::TestWithParam<ProcessQuery> {};

TEST_P(KernelAnswers, CheckProcExistsAndRpcIsInit) {
  const ProcessQuery& c = GetParam();
  Processes w;
  // Checks the setup before the answers: a second fault would mean that a process expected to be
  // alive had died as well.
  ASSERT_EQ(w.m.faults().size(), 1u) << "only the faulting process is stopped";
  ASSERT_FALSE(w.stopped.alive());
  int pid = c.pid(w);
  EXPECT_EQ(w.ask("check_proc_exists", pid), c.exists);
  EXPECT_EQ(w.ask("rpc_is_init", pid), c.ready);
}

// Existing and being ready are separate answers: a loaded process that never marked itself gives
// true and false, a stopped one gives false for both.
INSTANTIATE_TEST_SUITE_P(
    Targets, KernelAnswers,
    testing::Values(ProcessQuery{"itself", [](Processes& w) { return w.asker.pid(); }, true, false},
                    ProcessQuery{"a server marked ready", [](Processes& w) { return w.server.pid(); }, true, true},
                    ProcessQuery{"a process never marked", [](Processes& w) { return w.unmarked.pid(); }, true, false},
                    ProcessQuery{"a process stopped by a fault", [](Processes& w) { return w.stopped.pid(); }, false,
                                 false},
                    ProcessQuery{"a native service", [](Processes& w) { return w.native_pid; }, true, true},
                    ProcessQuery{"a pid never used", [](Processes& w) { return w.native_pid + 100; }, false, false}),
    [](const testing::TestParamInfo<ProcessQuery>& i) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "a native service" becomes
      // "a_native_service". The cast is needed because isalnum is undefined for negative char
      // values.
      for (char ch : std::string(i.param.target)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Asks about the same process before and after the mark, so the change can only come from the call
// in between.
TEST(KernelAnswers, RpcIsInitTurnsTrueOnceTheProcessMarksItself) {
  Processes w;
  int pid = w.unmarked.pid();
  EXPECT_FALSE(w.ask("rpc_is_init", pid));
  w.m.call(w.unmarked, "rpc_mark_as_init");
  EXPECT_TRUE(w.ask("rpc_is_init", pid));
  EXPECT_TRUE(w.ask("check_proc_exists", pid));
  EXPECT_FALSE(w.ask("rpc_is_init", w.asker.pid())) << "the mark is the marking process's own";
}

// Calls that never come back: their trap is the last thing the thread does.
struct EndingCase {
  const char* wrapper;
  uint32_t arg;
  uint32_t eax, ebx;
};

class EndingWrapper : public testing::TestWithParam<EndingCase> {};

// Uses start_call and run instead of call, since a wrapper that never returns has no result to
// wait for.
TEST_P(EndingWrapper, EndsTheThreadAfterOneTrap) {
  const EndingCase& c = GetParam();
  TestMachine m(MachineOptions{.record_kernel_calls = true});
  sim::Process& p = m.load(guest_image("kcalls"));
  sim::Thread* t = m.start_call(p, c.wrapper, {c.arg});
  m.run();
  EXPECT_EQ(t->state, sim::Thread::State::exited);
  // An empty result shows that the thread ended inside the wrapper and did not return from it.
  EXPECT_FALSE(t->call_result.has_value());
  ASSERT_EQ(m.kernel_calls().size(), 1u);
  EXPECT_EQ(m.kernel_calls()[0].eax, c.eax);
  // Only exit (call 4) passes a status in EBX; the ebx column of the pthread_exit row is not
  // compared.
  if (c.eax == 4) EXPECT_EQ(m.kernel_calls()[0].ebx, c.ebx);
  EXPECT_TRUE(m.faults().empty());
}

// The status is cut to its low byte: 256 becomes 0, -1 becomes 255, and 300 becomes 300 - 256 =
// 44.
INSTANTIATE_TEST_SUITE_P(ExitAndPthreadExit, EndingWrapper,
                         testing::Values(EndingCase{"exit", 0, 4, 0}, EndingCase{"exit", 256, 4, 0},
                                         EndingCase{"exit", uint32_t(-1), 4, 255}, EndingCase{"exit", 300, 4, 44},
                                         EndingCase{"pthread_exit", 0x1234, 19, 0}));

// With a kernel that lets the exit trap come back, the wrapper must loop rather than run on into
// whatever code follows it.
TEST(Wrapper, ExitSpinsWhenTheTrapComesBack) {
  NEEDS_EMULATED_MACHINE("an instruction budget");
  TestMachine m({}, 200'000);
  sim::Process& p = m.load(guest_image("kcalls"));
  m.intercept_kernel_call = [](KernelCall&) { return true; };
  EXPECT_THROW(m.call(p, "exit", {0}), sim::GuestError);
  // Shows that the whole budget was used up, so the error came from endless spinning and not from
  // an early fault.
  EXPECT_GE(m.instructions(), 200'000u);
}

// A null thread pointer is refused in the wrapper itself: it returns 1 without a trap, and no
// pthread appears in the process.
TEST(Wrapper, PthreadCreateWithoutThreadPointerMakesNoCall) {
  TestMachine m(MachineOptions{.record_kernel_calls = true});
  sim::Process& p = m.load(guest_image("kcalls"));
  EXPECT_EQ(m.call(p, "pthread_create", {0, 0, p.symbol("main"), 0}), 1u);
  EXPECT_TRUE(m.kernel_calls().empty());
  for (sim::Thread* t : p.threads()) EXPECT_NE(t->role, sim::Thread::Role::pthread);
}

TEST(Wrapper, PthreadCreateStoresTheNewThreadsId) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("kcalls"));
  uint32_t slot = p.map_scratch(1);
  p.write32(slot, 0);
  p.write32(slot + 4, 0xA5A5A5A5);  // sentinel after the id
  EXPECT_EQ(m.call(p, "pthread_create", {slot, 0, p.symbol("getpid"), 0}), 0u);
  // The slot was zeroed first, so a non-zero value proves both that the id was stored and that it
  // is not 0.
  EXPECT_NE(p.read32(slot), 0u);
  // The id must take exactly one 32-bit word; a wider store would overwrite the sentinel.
  EXPECT_EQ(p.read32(slot + 4), 0xA5A5A5A5u);
}

// Compares the whole list of entries, so each of the three functions must be entered once and in
// this order.
TEST(StartRoutine, CallsStdioInitThenMainThenExitsWithZero) {
  NEEDS_EMULATED_MACHINE("watching entries into code");
  TestMachine m(MachineOptions{.record_kernel_calls = true});
  sim::Process& p = m.load(guest_image("kcalls"));
  for (const char* f : {"__stdio_init", "main", "exit"}) p.watch(p.symbol(f));
  m.start(p);
  m.run();
  EXPECT_EQ(p.entered(), (std::vector<uint32_t>{p.symbol("__stdio_init"), p.symbol("main"), p.symbol("exit")}));
  // The single trap is the exit itself; neither __stdio_init nor main may make a kernel call here.
  ASSERT_EQ(m.kernel_calls().size(), 1u);
  EXPECT_EQ(m.kernel_calls()[0].eax, 4u);
  EXPECT_EQ(m.kernel_calls()[0].ebx, 0u) << "main returned 7, the status is still 0";
  EXPECT_EQ(p.exit_code(), 0u);
  EXPECT_TRUE(m.faults().empty());
}

// Two threads adding 300 each under tiny random slices.
struct CounterRun {
  uint32_t total;
  uint64_t instructions;
};

// Each run builds a new machine, so the counter starts from the image's own value and runs do not
// affect each other. Slices last from 1 to 24, and the seed picks the schedule; anywhere also lets
// a switch fall inside a block.
CounterRun count_with(const char* worker, uint64_t seed, bool anywhere = false) {
  TestMachine m(preempted(MachineOptions{.slice_min = 1, .slice_max = 24}, seed, anywhere));
  sim::Process& p = m.load(guest_image("counter"));
  m.start_call(p, worker, {300});
  m.start_call(p, worker, {300});
  m.run();
  EXPECT_TRUE(m.faults().empty());
  return {p.read32(p.symbol("counter")), m.instructions()};
}

// Two workers times 300 increments make 600, and with the lock none may be lost under any of the
// seeds.
TEST(SpinLock, KeepsEveryIncrementUnderTinySlices) {
  for (uint64_t seed : {1, 2, 3, 4, 5}) EXPECT_EQ(count_with("add_locked", seed).total, 600u) << "seed " << seed;
}

// An update is lost when both threads read the same value: if both read 41, both write 42 and two
// increments count as one.
TEST(SpinLock, WithoutItUpdatesAreLost) {
  NEEDS_EMULATED_MACHINE("a seed that makes the lost update certain");
  for (uint64_t seed : {1, 2, 3}) EXPECT_LT(count_with("add_unlocked", seed).total, 600u) << "seed " << seed;
}

// This worker takes no lock. Its total is still 600 because a switch at a block boundary cannot
// fall between the read and the write of one increment.
TEST(Preemption, AtBlockBoundariesNeverSplitsOneBlock) {
  NEEDS_EMULATED_MACHINE("preemption at block boundaries");
  for (uint64_t seed : {1, 2, 3}) EXPECT_EQ(count_with("add_in_one_block", seed).total, 600u) << "seed " << seed;
}

// The counterpart of the test above: once a switch may come at any instruction, the same unlocked
// block loses updates, while the locked worker still reaches 600.
TEST(Preemption, AnywhereSplitsABlockAndTheLockStillHolds) {
  NEEDS_EMULATED_MACHINE("preemption at any instruction");
  for (uint64_t seed : {1, 2, 3}) {
    EXPECT_LT(count_with("add_in_one_block", seed, true).total, 600u) << "seed " << seed;
    EXPECT_EQ(count_with("add_locked", seed, true).total, 600u) << "seed " << seed;
  }
  CounterRun a = count_with("add_in_one_block", 9, true), b = count_with("add_in_one_block", 9, true);
  EXPECT_EQ(a.total, b.total) << "the same seed replays the same run";
  EXPECT_EQ(a.instructions, b.instructions);
}

// Compares instruction counts as well as totals, because two different schedules could reach the
// same total by chance.
TEST(SpinLock, TheSameSeedReplaysTheSameRun) {
  NEEDS_EMULATED_MACHINE("replay of a seed");
  CounterRun a = count_with("add_unlocked", 7), b = count_with("add_unlocked", 7);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.instructions, b.instructions);
}

// The lock word is 0 when free and 1 when held, and all three functions return 0.
TEST(SpinLock, UnlockIsAPlainStoreAndLockTakesAFreeLock) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("counter"));
  uint32_t lock = p.symbol("counter_lock");
  p.write32(lock, 0);
  EXPECT_EQ(m.call(p, "pthread_spin_lock", {lock}), 0u);
  EXPECT_EQ(p.read32(lock), 1u);
  EXPECT_EQ(m.call(p, "pthread_spin_unlock", {lock}), 0u);
  EXPECT_EQ(p.read32(lock), 0u);
  // Starts init from a value that is neither free nor held, so it has to store 0 itself; its
  // second argument, 1, must not end up in the word.
  p.write32(lock, 5);
  EXPECT_EQ(m.call(p, "pthread_spin_init", {lock, 1}), 0u);
  EXPECT_EQ(p.read32(lock), 0u);
}

TEST(SpinLock, AHeldLockSpinsUntilReleased) {
  NEEDS_EMULATED_MACHINE("an instruction budget");
  TestMachine m({}, 100'000);
  sim::Process& p = m.load(guest_image("counter"));
  uint32_t lock = p.symbol("counter_lock");
  // The lock is marked held from outside, with no guest thread owning it, so nothing in the guest
  // can release it and the waiter spins until the budget ends.
  p.write32(lock, 1);
  sim::Thread* waiter = m.start_call(p, "pthread_spin_lock", {lock});
  EXPECT_EQ(m.run().end, sim::RunResult::End::budget);
  EXPECT_FALSE(waiter->call_result.has_value());
  p.write32(lock, 0);
  // The first budget is spent, so the waiter needs a new one to notice the release.
  m.extend_budget(100'000);
  m.run();
  EXPECT_TRUE(waiter->call_result.has_value());
  // The word is 1 again because the waiter has now taken the lock.
  EXPECT_EQ(p.read32(lock), 1u);
}

}  // namespace
