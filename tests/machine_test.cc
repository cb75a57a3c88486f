// The machine's own behaviour: faults stop only the faulting process, memory from the kernel,
// the instruction budget, and spin-lock deadlocks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <regex>
#include <thread>

#include "cpu/native/native_control.h"
#include "guest_support.h"
#include "kernel/machine.h"

namespace {

struct FaultCase {
  const char* function;
  const char* what;  // the start of the fault's description
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.function; }

class GuestFault : public testing::TestWithParam<FaultCase> {};

TEST_P(GuestFault, StopsOnlyThatProcessAndNamesWhereItHappened) {
  const FaultCase& c = GetParam();
  TestMachine m;
  sim::Process& victim = m.load(guest_image("faults"));
  sim::Process& bystander = m.load(guest_image("faults"));
  EXPECT_THROW(m.call(victim, c.function), sim::GuestError);
  ASSERT_EQ(m.faults().size(), 1u);
  const sim::Fault& f = m.faults()[0];
  EXPECT_EQ(f.pid, victim.pid());
  EXPECT_EQ(f.what.rfind(c.what, 0), 0u) << f.what;
  if (std::string(c.function) != "jump_to_nowhere") EXPECT_EQ(f.where.rfind(c.function, 0), 0u) << f.where;
  EXPECT_NE(f.message().find(f.where), std::string::npos);
  EXPECT_FALSE(victim.alive());
  EXPECT_TRUE(bystander.alive());
  EXPECT_EQ(m.call(bystander, "answer"), 42u);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GuestFault,
                         testing::Values(FaultCase{"write_null", "write to unmapped address 0x0"},
                                         FaultCase{"read_unmapped", "read of unmapped address 0x70000000"},
                                         FaultCase{"write_own_code", "write to read-only address"},
                                         FaultCase{"divide_by_zero", "division by zero"},
                                         FaultCase{"invalid_instruction", "invalid instruction"},
                                         FaultCase{"privileged_instruction", "general protection fault"},
                                         FaultCase{"jump_to_nowhere", "jump to unmapped address 0x50000000"}));

// The source line of faults.c that carries "mark: NAME".
int marked_line(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tests/guest/faults.c");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (++n, line.find("/* mark: " + name + " */") != std::string::npos) return n;
  return 0;
}

struct Frame {
  const char* function;  // as the frame names it
  const char* mark;      // the line it stands at, null where there is none
};

struct BacktraceCase {
  const char* function;
  std::vector<Frame> frames;  // innermost first
};

void PrintTo(const BacktraceCase& c, std::ostream* os) { *os << c.function; }

class FaultBacktrace : public testing::TestWithParam<BacktraceCase> {};

// Each frame as a sanitizer prints it, with the faulting line (where the machine knows the
// faulting instruction) and each caller's line of the call.
TEST_P(FaultBacktrace, NamesEachCallWithItsSourceLine) {
  const BacktraceCase& c = GetParam();
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  EXPECT_THROW(m.call(p, c.function), sim::GuestError);
  ASSERT_EQ(m.faults().size(), 1u);
  const sim::Fault& f = m.faults()[0];
  ASSERT_EQ(f.backtrace.size(), c.frames.size()) << f.message();
  const std::regex frame(R"(#(\d+) 0x([0-9a-f]{8}) in (\S+)(?: (\S+):(\d+):\d+)?)");
  for (size_t i = 0; i < c.frames.size(); ++i) {
    std::smatch s;
    ASSERT_TRUE(std::regex_match(f.backtrace[i], s, frame)) << f.backtrace[i];
    EXPECT_EQ(s[1], std::to_string(i));
    EXPECT_EQ(s[3], c.frames[i].function) << f.message();
    if (i == 0) EXPECT_EQ(std::stoul(s[2], nullptr, 16), f.eip);
    if (!c.frames[i].mark) continue;
    EXPECT_EQ(std::filesystem::path(s[4].str()).filename(), "faults.c") << f.backtrace[i];
    int line = marked_line(c.frames[i].mark);
    ASSERT_NE(line, 0) << c.frames[i].mark;
    if (i == 0 && f.in_block) EXPECT_LE(std::stoi(s[5]), line) << "the block holds the faulting line";
    else EXPECT_EQ(std::stoi(s[5]), line) << f.backtrace[i];
  }
  EXPECT_NE(f.message().find("\n    " + f.backtrace.back()), std::string::npos) << f.message();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultBacktrace,
    testing::Values(
        BacktraceCase{"write_null", {{"write_null", "write_null"}}},
        BacktraceCase{"write_null_below",
                      {{"write_null", "write_null"}, {"through", "through"}, {"write_null_below", "below"}}},
        // jump_to_nowhere's call is its last act, a jump: it leaves no frame.
        BacktraceCase{"jump_below", {{"0x50000000", nullptr}, {"through", "through"}, {"jump_below", "jump below"}}}));

struct FloatCase {
  const char* function;  // returns 1 when the unit is right
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.function; }

class FloatUnit : public testing::TestWithParam<FloatCase> {};

// A process's x87 unit starts as on any x86 system, so that doubles round as doubles.
TEST_P(FloatUnit, StartsAsAfterFninit) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("floats"));
  EXPECT_EQ(m.call(p, GetParam().function), 1u);
}

INSTANTIATE_TEST_SUITE_P(Doubles, FloatUnit,
                         testing::Values(FloatCase{"starts_as_after_fninit"},
                                         FloatCase{"divides_to_double_precision"}));

TEST(Budget, EndsARunThatNeverStops) {
  NEEDS_EMULATED_MACHINE("an instruction budget");
  TestMachine m({}, 1'000'000);
  sim::Process& p = m.load(guest_image("faults"));
  sim::Thread* t = m.start_call(p, "spin");
  EXPECT_EQ(m.run().end, sim::RunResult::End::budget);
  EXPECT_GE(m.instructions(), 1'000'000u);
  EXPECT_LT(m.instructions(), 1'001'000u);
  EXPECT_FALSE(t->call_result.has_value());
  EXPECT_TRUE(m.faults().empty());
}

// alloc_memory from the kernel's side: fresh zeroed pages, never adjacent, within a budget.
TEST(AllocMemory, GivesFreshPagesWithinThePageBudget) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("kcalls"));
  p.page_budget = 20;
  uint32_t a = m.call(p, "alloc_memory", {16});
  uint32_t b = m.call(p, "alloc_memory", {4});
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(a % sim::kPage, 0u);
  EXPECT_EQ(b % sim::kPage, 0u);
  EXPECT_TRUE(p.mapped(a, 16 * sim::kPage));
  EXPECT_EQ(p.read(a, 16 * sim::kPage), sim::Bytes(16 * sim::kPage, 0));
  EXPECT_FALSE(p.mapped(a + 16 * sim::kPage, 1)) << "an unmapped page follows every run";
  EXPECT_GE(b, a + 17 * sim::kPage);
  EXPECT_EQ(p.page_budget, 0u);
  EXPECT_EQ(m.call(p, "alloc_memory", {1}), 0u) << "past the budget the call returns 0";
  EXPECT_EQ(m.call(p, "alloc_memory", {0}), 0u);
  EXPECT_EQ(m.call(p, "alloc_memory", {uint32_t(-1)}), 0u);
  EXPECT_EQ(p.pages_allocated(), 20u);
}

TEST(Memory, UserProgramsRunAtLevelThreeWithTheirImageProtected) {
  NEEDS_EMULATED_MACHINE("the emulated descriptor table's selectors");
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  m.call(p, "answer");
  EXPECT_EQ(m.last_return_state().cs, uint32_t(sim::kUserCode));
  EXPECT_EQ(m.last_return_state().ss, uint32_t(sim::kUserData));
  EXPECT_EQ(m.last_return_state().ds, uint32_t(sim::kUserData));
  EXPECT_FALSE(p.mapped(0, 1)) << "the first page stays unmapped";
}

// Code the guest stores to a page of data is never run from there.
TEST(Memory, CodeStoredToADataPageDoesNotRun) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("faults"));
  uint32_t page = m.call(p, "fresh_page");
  ASSERT_NE(page, 0u);
  m.call(p, "store_at", {page, 0x000007B8});      // mov $7, %eax
  m.call(p, "store_at", {page + 4, 0x0000C300});  // ret
  EXPECT_EQ(p.read(page, 6), (sim::Bytes{0xB8, 7, 0, 0, 0, 0xC3}));
  EXPECT_THROW(m.call(p, "call_at", {page}), sim::GuestError);
  ASSERT_EQ(m.faults().size(), 1u);
  EXPECT_EQ(m.faults()[0].what.rfind("jump to non-executable address", 0), 0u) << m.faults()[0].what;
}

std::vector<uint32_t> order(sim::Process& p) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < p.read32(p.symbol("taken")); ++i) out.push_back(p.read32(p.symbol("order") + 4 * i));
  return out;
}

TEST(Threads, YieldHandsTheProcessorToTheNextThread) {
  NEEDS_EMULATED_MACHINE("taking turns on one processor");
  TestMachine m;
  sim::Process& p = m.load(guest_image("threads"));
  sim::Thread* a = m.start_call(p, "take_turns", {1, 3});
  sim::Thread* b = m.start_call(p, "take_turns", {2, 3});
  m.run();
  EXPECT_EQ(order(p), (std::vector<uint32_t>{1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(a->call_result, 1u);
  EXPECT_EQ(b->call_result, 2u);
}

TEST(Threads, ACreatedThreadRunsItsStartRoutineAndEndsByReturning) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("threads"));
  uint32_t tid = m.call(p, "start_noter", {77});
  EXPECT_NE(tid, 0u);
  m.run();
  EXPECT_EQ(order(p), (std::vector<uint32_t>{77}));
  for (sim::Thread* t : p.threads()) EXPECT_NE(t->role, sim::Thread::Role::pthread) << "ended threads go";
  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(m.reports().empty());
}

TEST(Threads, ABlockedThreadRunsAgainWhenUnblocked) {
  // The guest's handshake loses its wakeup when the waker's unblock_thread comes before the
  // sleeper's block_thread, which threads running at once can do.
  NEEDS_EMULATED_MACHINE("taking turns on one processor");
  TestMachine m;
  sim::Process& p = m.load(guest_image("threads"));
  sim::Thread* sleeper = m.start_call(p, "sleep_until_woken");
  m.start_call(p, "wake", {uint32_t(p.pid()), uint32_t(sleeper->tid)});
  m.run();
  EXPECT_EQ(order(p), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(sleeper->call_result.has_value());
}

// An ended thread's stack, and on the native machine its mailbox and host thread, serve the
// threads after it: a process may start far more threads in all than it could have at once.
TEST(Threads, OnesThatEndedMakeRoomForFarMoreInAll) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("threads"));
  constexpr uint32_t kThreads = 10'000;  // over twice the stacks and the mailboxes
  EXPECT_EQ(m.call(p, "start_one_after_another", {kThreads}), kThreads);
  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(m.reports().empty());
}

// What bounds the threads a process has at once is its stacks: the next pthread_create is
// refused with a report, and the process and its threads go on. On the native machine every
// one of them holds a mailbox, of which there are more, so the mailboxes never bound them.
TEST(Threads, AsManyAtOnceAsThereAreStacks) {
  // Unicorn looks through every region it holds to place the next, so its thousands of stacks
  // alone take minutes.
  if (!native_run()) GTEST_SKIP() << "mapping a stack for each of thousands of threads at once is slow on Unicorn";
  namespace layout = sim::layout;
  constexpr uint32_t kStacks = (layout::kScratchBase - layout::kStackBase) / ((layout::kStackPages + 1) * sim::kPage);
  static_assert(kStacks < sim::native::kMailboxes);
  TestMachine m;
  sim::Process& p = m.load(guest_image("threads"));
  EXPECT_EQ(m.call(p, "hold_threads", {sim::native::kMailboxes + 1}), kStacks - 1)
      << "the call's own thread has one of the stacks";
  ASSERT_EQ(m.reports().size(), 1u);
  EXPECT_EQ(m.reports()[0].text, "pthread_create: no room for another stack");
  EXPECT_EQ(m.call(p, "release_held"), kStacks - 1);
  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(p.alive());
}

// Guest code reaching for the host: system calls of every kind, a store far from anything,
// a kernel call the kernel does not have. Each stops only its own process, with a report that
// names what and where; the native machine's host process stays whole (a system call that
// got through would end the process with status 3 instead), and its other processes go on.
struct EscapeCase {
  const char* function;
  const char* emulated;  // the start of the fault's description; null: Unicorn runs on past it
  const char* native;    // on the native machine, on one processor make or the other
  const char* native_elsewhere;
  bool where_known = true;  // a refused SYSCALL on AMD leaves no address
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.function; }

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, StopsOnlyThatProcessAndSaysWhat) {
  const EscapeCase& c = GetParam();
  TestMachine m;
  sim::Process& victim = m.load(guest_image("escapes"));
  sim::Process& bystander = m.load(guest_image("escapes"));
  if (!native_run() && !c.emulated) {
    EXPECT_EQ(m.call(victim, c.function), 0u);
    EXPECT_TRUE(m.faults().empty());
    return;
  }
  EXPECT_THROW(m.call(victim, c.function), sim::GuestError);
  ASSERT_EQ(m.faults().size(), 1u);
  const sim::Fault& f = m.faults()[0];
  EXPECT_EQ(f.pid, victim.pid());
  if (native_run())
    EXPECT_TRUE(f.what.rfind(c.native, 0) == 0 || (c.native_elsewhere && f.what.rfind(c.native_elsewhere, 0) == 0))
        << f.what;
  else EXPECT_EQ(f.what.rfind(c.emulated, 0), 0u) << f.what;
  if (c.where_known || !native_run()) EXPECT_EQ(f.where.rfind(c.function, 0), 0u) << f.where;
  EXPECT_FALSE(victim.alive());
  EXPECT_EQ(m.call(bystander, "answer"), 42u);
  EXPECT_EQ(m.call(bystander, "segments_then_getpid"), uint32_t(bystander.pid()))
      << "a kernel call after FS and GS were loaded";
  EXPECT_EQ(m.call(bystander, "flags_then_getpid"), uint32_t(bystander.pid()))
      << "a kernel call with the alignment-check and direction flags set";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, Escape,
    testing::Values(
        EscapeCase{"int80_exit", "processor exception", "int 0x80 (system call 252 of i386) refused", nullptr},
        EscapeCase{"sysenter_exit", "read of unmapped address", "invalid instruction (sysenter",
                   "sysenter (system call 252 of i386) refused"},
        EscapeCase{"syscall_exit", nullptr, "invalid instruction (syscall",
                   "syscall or sysenter, at an address the host kernel does not give, (system call 252 of i386) "
                   "refused",
                   false},
        EscapeCase{"long_mode_exit", "general protection fault", "syscall (system call 60) refused", nullptr},
        EscapeCase{"wild_store", "write to unmapped address 0x6a5b4c3c", "write to unmapped address 0x6a5b4c3c",
                   nullptr},
        EscapeCase{"unknown_kernel_call", "unknown kernel call 99", "unknown kernel call 99", nullptr}));

// A thread that never ends, on the native machine: the wall-clock limit stops its process with
// a fault where it spins, and the others go on. (The emulated machine's instruction budget
// ends such a run: Budget.EndsARunThatNeverStops.)
TEST(TimeLimit, StopsAProcessThatNeverEndsWhereItSpins) {
  if (!native_run()) GTEST_SKIP() << "the wall-clock limit is the native machine's";
  TestMachine m(sim::MachineOptions{.time_limit = 0.3});
  sim::Process& spinner = m.load(guest_image("escapes"));
  sim::Process& bystander = m.load(guest_image("escapes"));
  m.start_call(spinner, "spin");
  EXPECT_EQ(m.run().end, sim::RunResult::End::time_limit);
  ASSERT_EQ(m.faults().size(), 1u);
  EXPECT_EQ(m.faults()[0].what, "still running when the wall-clock limit of 0.3 s ran out");
  EXPECT_EQ(m.faults()[0].where.rfind("spin", 0), 0u) << m.faults()[0].where;
  EXPECT_FALSE(spinner.alive());
  EXPECT_EQ(m.call(bystander, "answer"), 42u);
}

// The host process of a guest process killed from outside, on the native machine: the machine
// notices at once, stops that process with a fault that says how it ended, and goes on.
TEST(HostProcess, KilledFromOutsideIsReportedAndTheOthersGoOn) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has a host process per guest process";
  std::vector<pid_t> before = host_children();
  TestMachine m;
  sim::Process& victim = m.load(guest_image("escapes"));
  std::vector<pid_t> after = host_children();
  sim::Process& bystander = m.load(guest_image("escapes"));
  ASSERT_EQ(after.size(), before.size() + 1);
  pid_t host = 0;
  for (pid_t pid : after)
    if (std::find(before.begin(), before.end(), pid) == before.end()) host = pid;
  m.start_call(victim, "spin");
  ASSERT_EQ(kill(host, SIGKILL), 0);
  EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
  ASSERT_EQ(m.faults().size(), 1u);
  EXPECT_EQ(m.faults()[0].pid, victim.pid());
  EXPECT_EQ(m.faults()[0].what, "the native process killed by signal 9");
  EXPECT_FALSE(victim.alive());
  EXPECT_EQ(m.call(bystander, "answer"), 42u);
}

// A machine may be made on one thread and run on another, as the host mount runs it on a thread
// of its own: a guest process whose host process was started on a thread that has ended since
// still runs.
TEST(HostProcess, OutlivesTheThreadThatStartedIt) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has a host process per guest process";
  TestMachine m;
  sim::Process* guest = nullptr;
  std::thread([&] { guest = &m.load(guest_image("escapes")); }).join();
  EXPECT_EQ(m.call(*guest, "answer"), 42u);
  EXPECT_TRUE(m.faults().empty()) << m.faults()[0].message();
}

// The same in a child forked after this process started host processes: the thread that started
// them is not in the child, which starts its own.
TEST(HostProcess, StartsInAChildForkedSince) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has a host process per guest process";
  {
    TestMachine m;
    ASSERT_EQ(m.call(m.load(guest_image("escapes")), "answer"), 42u);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a child that waits for the parent's thread ends here, not at the test's timeout
    TestMachine m;
    _exit(m.call(m.load(guest_image("escapes")), "answer") == 42u && m.faults().empty() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Spin-lock deadlocks end the run with one report for each lock spun on: the lock by name, who
// took it last and where, and who spins on it and where.
struct LockSeen {
  const char* lock;
  size_t taker;                  // index of the call that took it last
  std::vector<size_t> spinners;  // indices of the calls spinning on it
};
struct DeadlockCase {
  const char* name;
  std::vector<std::pair<const char*, std::vector<uint32_t>>> calls;
  const char* function;  // where every take and every spin happens
  std::vector<LockSeen> locks;
};
void PrintTo(const DeadlockCase& c, std::ostream* os) { *os << c.name; }

class Deadlock : public testing::TestWithParam<DeadlockCase> {};

TEST_P(Deadlock, EndsTheRunWithAReportOfEachLock) {
  const DeadlockCase& c = GetParam();
  if (native_run() && c.calls.size() > 1) GTEST_SKIP() << "taking turns between the takes needs the emulated machine";
  TestMachine m;
  sim::Process& p = m.load(guest_image("deadlocks"));
  std::vector<sim::Thread*> threads;
  for (auto& [fn, args] : c.calls) threads.push_back(m.start_call(p, fn, args));
  EXPECT_EQ(m.run().end, sim::RunResult::End::deadlock);
  if (!native_run()) {
    EXPECT_GE(m.instructions(), sim::kDeadlockStretch);
    EXPECT_LT(m.instructions(), sim::kDeadlockStretch + 4 * sim::MachineOptions{}.slice * threads.size())
        << "the report comes a few slices after every spinner has spun for the stretch";
  }
  EXPECT_TRUE(m.faults().empty());
  ASSERT_EQ(m.reports().size(), c.locks.size());
  for (const LockSeen& l : c.locks) {
    const sim::Report* r = nullptr;
    char at[16];
    snprintf(at, sizeof at, "0x%x", p.symbol(l.lock));
    std::string name = std::string(at) + " (" + l.lock + ")";
    for (const sim::Report& each : m.reports())
      if (each.text.find("the lock at " + name + " ") != std::string::npos) r = &each;
    ASSERT_NE(r, nullptr) << "no report names the lock at " << name;
    EXPECT_EQ(r->pid, p.pid());
    std::smatch taken;
    if (native_run()) {
      EXPECT_NE(r->text.find("taken last by a thread that only the emulated machine would name"), std::string::npos)
          << r->text;
    } else {
      ASSERT_TRUE(std::regex_search(r->text, taken, std::regex("taken last by thread (\\d+) at ([^ ;]+)"))) << r->text;
      EXPECT_EQ(taken[1], std::to_string(threads[l.taker]->tid)) << r->text;
      EXPECT_EQ(taken[2].str().rfind(std::string(c.function) + "+0x", 0), 0u) << r->text;
    }
    std::string spinning = r->text.substr(r->text.find("; spinning on it: "));
    std::vector<std::string> seen;
    std::regex each_spinner("thread (\\d+) at ([^ ,]+)");
    for (std::sregex_iterator it(spinning.begin(), spinning.end(), each_spinner), end; it != end; ++it) {
      seen.push_back((*it)[1]);
      EXPECT_EQ((*it)[2].str().rfind(std::string(c.function) + "+0x", 0), 0u) << r->text;
      if (!native_run()) EXPECT_NE((*it)[2], taken[2]) << "the spin is at the second take, not the first: " << r->text;
    }
    std::vector<std::string> want;
    for (size_t i : l.spinners) want.push_back(std::to_string(threads[i]->tid));
    EXPECT_EQ(seen, want) << r->text;
  }
  for (sim::Thread* t : threads) EXPECT_FALSE(t->call_result.has_value());
  EXPECT_EQ(m.run().end, sim::RunResult::End::idle) << "the spinners are parked for good";
  EXPECT_EQ(m.reports().size(), c.locks.size());
}

INSTANTIATE_TEST_SUITE_P(
    Locks, Deadlock,
    testing::Values(DeadlockCase{"TakenTwice", {{"take_twice", {}}}, "take_twice", {{"held_lock", 0, {0}}}},
                    DeadlockCase{"Crosswise",
                                 {{"take_crosswise", {1}}, {"take_crosswise", {0}}},
                                 "take_crosswise",
                                 {{"first_lock", 0, {1}}, {"second_lock", 1, {0}}}}),
    [](const testing::TestParamInfo<DeadlockCase>& i) { return std::string(i.param.name); });

// A call that deadlocks says so instead of running out of budget.
TEST(Deadlock, ACallThatDeadlocksThrowsTheReport) {
  TestMachine m;
  sim::Process& p = m.load(guest_image("deadlocks"));
  try {
    m.call(p, "take_twice");
    ADD_FAILURE() << "the call returned";
  } catch (const sim::GuestError& e) {
    EXPECT_NE(std::string(e.what()).find("spin-lock deadlock"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(held_lock)"), std::string::npos) << e.what();
  }
  if (!native_run()) EXPECT_LT(m.instructions(), 2 * sim::kDeadlockStretch);
}

// A holder that can run is no deadlock, however long the others spin.
TEST(Deadlock, NotWhileTheHolderCanRun) {
  TestMachine m({}, 40'000'000);
  sim::Process& p = m.load(guest_image("deadlocks"));
  // On real cores a turn of the loop takes about a nanosecond: long enough for several looks.
  sim::Thread* holder = m.start_call(p, "hold_long", {native_run() ? 2'000'000'000u : 1'000'000u});
  std::vector<sim::Thread*> spinners = {m.start_call(p, "take_and_release"), m.start_call(p, "take_and_release")};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
  if (native_run())
    EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3 * sim::kNativeSpinLook)
        << "the others spun past two looks";
  else EXPECT_GT(m.instructions(), 3 * sim::kDeadlockStretch) << "the others spun past the stretch";
  EXPECT_EQ(holder->call_result, 0u);
  for (sim::Thread* t : spinners) EXPECT_EQ(t->call_result, 1u);
  EXPECT_TRUE(m.reports().empty());
}

}  // namespace
