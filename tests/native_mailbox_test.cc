// The native machine's mailboxes: a native process runs a thread in each of its mailboxes and
// refuses one more until a thread ends, and a guest thread waiting in its mailbox sleeps there,
// taking no processor time, until the kernel hands it on. The emulated machine has none.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "cpu/native/native_cpu.h"
#include "guest_support.h"
#include "kernel/machine.h"

namespace {

using sim::native::kMailboxes;

#define NEEDS_NATIVE_MACHINE() \
  if (!native_run()) GTEST_SKIP() << "only the native machine has mailboxes"

// The next thread that posted in p, waiting for one as a sleeping kernel does; null when none
// posts within a few seconds or the process has ended.
sim::Thread* next_posted(sim::NativeProcess& p) {
  for (;;) {
    if (sim::Thread* t = p.next_event()) return t;
    pollfd f{p.event_fd(), POLLIN, 0};
    if (poll(&f, 1, 5000) != 1 || !p.drain_event_pipe()) return nullptr;
  }
}

// A guest process never gets this far, its stacks run out first (machine_test's
// Threads.AsManyAtOnceAsThereAreStacks), so the bound is shown on a native process of its own.
// Its threads each make a kernel call and wait in their mailboxes, so that all of them hold one
// at once; they need no stack for that (the trap is taken on the host thread's signal stack).
TEST(Mailboxes, EachHoldsAThreadAndOneMoreIsRefusedUntilOneEnds) {
  NEEDS_NATIVE_MACHINE();
  sim::NativeProcess p;
  constexpr uint32_t kCode = 0x10000000;
  const uint8_t code[] = {0xCD, 0x50, 0xEB, 0xFC};  // int $0x50; jmp back to it
  std::memcpy(p.memory() + kCode, code, sizeof code);
  ASSERT_TRUE(p.map(kCode, sim::kPage, PROT_READ | PROT_EXEC));
  p.set_kernel_asleep(true);  // every post writes a byte, for next_posted's poll
  std::vector<sim::Thread> threads(kMailboxes + 1);
  for (uint32_t i = 0; i < threads.size(); ++i) {
    threads[i].regs[sim::EAX] = i;  // who posted, in the post
    threads[i].regs[sim::EIP] = kCode;
    threads[i].regs[sim::EFLAGS] = 0x202;
  }
  for (uint32_t i = 0; i < kMailboxes; ++i) ASSERT_TRUE(p.run(threads[i])) << "thread " << i;
  sim::Thread& extra = threads[kMailboxes];
  ASSERT_FALSE(p.run(extra)) << "a thread more than there are mailboxes";
  EXPECT_TRUE(p.alive());
  EXPECT_EQ(extra.cpu_slot, -1);

  sim::Thread* first = next_posted(p);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->regs[sim::EAX], uint32_t(first - threads.data()));
  int freed = first->cpu_slot;
  p.end(*first);
  ASSERT_TRUE(p.run(extra)) << "the mailbox of a thread that ended";
  EXPECT_EQ(extra.cpu_slot, freed);
  // The others still hold theirs and post; so does the extra thread, on the host thread that
  // ran the one that ended.
  std::vector<bool> posted(threads.size());
  posted[first - threads.data()] = true;
  for (uint32_t n = 1; n < threads.size(); ++n) {
    sim::Thread* t = next_posted(p);
    ASSERT_NE(t, nullptr) << n << " of " << threads.size() << " threads posted";
    size_t i = size_t(t - threads.data());
    EXPECT_FALSE(posted[i]) << "thread " << i << " posted twice";
    EXPECT_EQ(t->regs[sim::EAX], uint32_t(i));
    posted[i] = true;
  }
  EXPECT_TRUE(p.alive());
}

// A guest thread waiting in its mailbox, and what hands it on.
struct WaitCase {
  const char* name;
  // Runs p until a thread of it waits in its mailbox; gives that thread, if it lives on.
  std::function<sim::Thread*(TestMachine&, sim::Process&)> wait;
  // Starts what hands the waiting thread on.
  std::function<void(TestMachine&, sim::Process&, sim::Thread*)> hand_on;
  std::vector<uint32_t> order;  // the guest's notes once the run that follows is over
  // Starts calls in which a thread waits and is handed on, round after round, in one run; each
  // gives back the number of rounds.
  std::function<std::vector<sim::Thread*>(TestMachine&, sim::Process&, uint32_t rounds)> rounds;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

const WaitCase kWaits[] = {
    {"BlockedInAKernelCall",
     [](TestMachine& m, sim::Process& p) {
       sim::Thread* sleeper = m.start_call(p, "sleep_until_woken");
       EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
       return sleeper;
     },
     [](TestMachine& m, sim::Process& p, sim::Thread* sleeper) {
       m.start_call(p, "wake", {uint32_t(p.pid()), uint32_t(sleeper->tid)});
     },
     {1, 2, 3},
     [](TestMachine& m, sim::Process& p, uint32_t rounds) {
       sim::Thread* sleeper = m.start_call(p, "sleep_rounds", {rounds});
       sim::Thread* waker = m.start_call(p, "wake_rounds", {uint32_t(p.pid()), uint32_t(sleeper->tid), rounds});
       return std::vector<sim::Thread*>{sleeper, waker};
     }},
    // The call's and the noter's host threads, parked for the next guest threads.
    {"ParkedAfterItsGuestThreadEnded",
     [](TestMachine& m, sim::Process& p) {
       m.call(p, "start_noter", {77});
       EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
       return nullptr;
     },
     [](TestMachine& m, sim::Process& p, sim::Thread*) { m.start_call(p, "start_noter", {78}); },
     {77, 78},
     [](TestMachine& m, sim::Process& p, uint32_t rounds) {
       return std::vector<sim::Thread*>{m.start_call(p, "start_one_after_another", {rounds})};
     }},
};

std::vector<uint32_t> order(sim::Process& p) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < p.read32(p.symbol("taken")); ++i) out.push_back(p.read32(p.symbol("order") + 4 * i));
  return out;
}

// The CPU time a host process has taken so far, its threads' user and system time.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from the state, field 3
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

class Waiting : public testing::TestWithParam<WaitCase> {};

// Without the spin, a waiting thread goes to sleep at once: what the host process takes while
// one waits is the sleep's own.
TEST_P(Waiting, TakesNoProcessorTimeWhileItWaits) {
  NEEDS_NATIVE_MACHINE();
  const WaitCase& c = GetParam();
  std::vector<pid_t> before = host_children();
  TestMachine m(sim::MachineOptions{.native_spin = false});
  sim::Process& p = m.load(guest_image("threads"));
  std::vector<pid_t> after = host_children();
  ASSERT_EQ(after.size(), before.size() + 1);
  pid_t host = 0;
  for (pid_t pid : after)
    if (std::find(before.begin(), before.end(), pid) == before.end()) host = pid;
  sim::Thread* waiting = c.wait(m, p);
  double cpu_before = cpu_seconds(host);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds(host) - cpu_before;
  EXPECT_LT(cpu, 0.3 * wall) << "the host process took " << cpu << " s of " << wall
                             << " s while its thread waited: it spins instead of sleeping";
  c.hand_on(m, p, waiting);
  EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
  EXPECT_EQ(order(p), c.order);
}

// Without the spin, every wait sleeps, and the thread runs on only if the kernel's hand-over
// wakes it. The spin-lock watch's look at running threads also gets a sleeper going again, but
// only after a quarter of a second without events; a run of many rounds that leans on it runs
// into the time limit.
TEST_P(Waiting, IsWokenWhenTheKernelHandsItOn) {
  NEEDS_NATIVE_MACHINE();
  const WaitCase& c = GetParam();
  TestMachine m(sim::MachineOptions{.time_limit = 3, .native_spin = false});
  sim::Process& p = m.load(guest_image("threads"));
  constexpr uint32_t kRounds = 40;  // ten seconds and more of looks
  std::vector<sim::Thread*> calls = c.rounds(m, p, kRounds);
  EXPECT_EQ(m.run().end, sim::RunResult::End::idle);
  for (const sim::Fault& f : m.faults()) ADD_FAILURE() << f.message();
  for (sim::Thread* t : calls) EXPECT_EQ(t->call_result, kRounds);
}

INSTANTIATE_TEST_SUITE_P(InItsMailbox, Waiting, testing::ValuesIn(kWaits),
                         [](const testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

}  // namespace
