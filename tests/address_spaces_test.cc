// The kernel calls that reach into other address spaces, made by a guest that tries what it
// may not: each refusal leaves its target as it was, is reported once against the caller, and
// leaves caller and target answering; what a process may do with the spaces it made still works.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/kernel_abi.h"
#include "machine/memory.h"

namespace {

using sim::Bytes;
using sim::kPage;
using sim::Process;

constexpr uint32_t kGate = sim::layout::kGatePage;
constexpr uint32_t kCodeAt = 0x01000000;  // where a space gets its one function
constexpr uint32_t kAt = 0x40000000;      // where copy_data is asked to map
// That function, getpid as a space's own code: mov eax, 6; int 0x50; mov eax, ebx; ret.
const Bytes kGetpid = {0xB8, 0x06, 0x00, 0x00, 0x00, 0xCD, 0x50, 0x89, 0xD8, 0xC3};
constexpr uint8_t kSentinel = Sandbox::kSentinel;

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// A process's memory map but for its stacks, which come and go with the calls that ask it
// for its pid.
using Map = std::set<std::tuple<uint32_t, uint32_t, std::string>>;

Map map_of(const Process& p) {
  Map m;
  for (auto& [start, r] : p.memory().regions())
    if (r.kind != "stack") m.insert({start, r.size, r.kind});
  return m;
}

// Three kcalls guests: one that tries what it may not, another guest it would reach into, and
// one that makes address spaces of its own. The first has four pages of sentinel bytes to copy.
struct Guests {
  TestMachine m{sim::MachineOptions{.record_kernel_calls = true}};
  Process& caller = m.load(guest_image("kcalls"));
  Process& victim = m.load(guest_image("kcalls"));
  Process& maker = m.load(guest_image("kcalls"));
  int next_pid = maker.pid() + 1;  // of the process create_proc makes next
  uint32_t source = caller.map_scratch(4);

  Guests() { caller.write(source, Bytes(4 * kPage, kSentinel)); }
  uint32_t space(Process& who) { return m.call(who, "new_address_space"); }
  // The process create_proc makes of who's space, its main thread and its answers at a copy of
  // getpid that who put there first.
  Process& started(Process& who, uint32_t space) {
    uint32_t code = who.map_scratch(1);
    who.write(code, kGetpid);
    m.call(who, "copy_data", {space, code, uint32_t(kGetpid.size()), kCodeAt});
    m.call(who, "create_proc", {kCodeAt, space, 0, 0});
    Process* q = m.process(next_pid);
    if (!q) throw sim::GuestError("create_proc made no process of " + hex(space));
    ++next_pid;
    m.run();
    return *q;
  }
  // The map of a process started so that nobody else had its space to try: what one made by
  // who holds when every refusal left it alone.
  Map untouched(Process& who) { return map_of(started(who, space(who))); }
  uint32_t last_result() const { return m.kernel_calls().back().result_ebx; }
  uint32_t answer(Process& p) { return p.image().find("getpid") ? m.call(p, "getpid") : m.call(p, kCodeAt); }
};

// What a refused call left to look at.
struct Attempt {
  Process* target;                 // whose memory the call would have changed
  Map map;                         // what it holds: what it held before, or what its maker put there
  std::string names;               // the handle, pid or address the report names
  std::optional<uint32_t> result;  // the call's result register, for a call that has one
};

struct Refusal {
  const char* what;
  const char* call;  // named first in the report
  const char* why;   // in the report
  std::function<Attempt(Guests&)> attempt;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, LeavesTheTargetAsItWasReportsTheCallerAndBothAnswer) {
  const Refusal& r = GetParam();
  Guests g;
  Attempt a = r.attempt(g);
  if (a.result) EXPECT_EQ(*a.result, 0u) << "the result register";
  EXPECT_EQ(map_of(*a.target), a.map);
  ASSERT_EQ(g.m.reports().size(), 1u);
  const sim::Report& report = g.m.reports()[0];
  EXPECT_EQ(report.pid, g.caller.pid()) << report.text;
  EXPECT_EQ(report.text.rfind(r.call, 0), 0u) << report.text;
  EXPECT_NE(report.text.find(a.names), std::string::npos) << report.text;
  EXPECT_NE(report.text.find(r.why), std::string::npos) << report.text;
  EXPECT_EQ(g.caller.read(g.source, 4 * kPage), Bytes(4 * kPage, kSentinel));
  EXPECT_TRUE(g.m.faults().empty());
  for (Process* p : {&g.caller, a.target, &g.victim, &g.maker}) {
    EXPECT_EQ(g.answer(*p), uint32_t(p->pid()));
    EXPECT_TRUE(p->alive());
  }
}

Attempt into_victim(Guests& g, const char* call, std::vector<uint32_t> args) {
  Map before = map_of(g.victim);
  g.m.call(g.caller, call, args);
  return {&g.victim, before, hex(uint32_t(g.victim.pid())), g.last_result()};
}

// The caller's own memory, asked for where the gate is.
Attempt own_memory(Guests& g, uint32_t pages, uint32_t at) {
  Map before = map_of(g.caller);
  g.m.call(g.caller, "alloc_memory_virt", {pages, at});
  EXPECT_FALSE(g.caller.mapped(kGate, 1));
  return {&g.caller, before, hex(at), std::nullopt};
}

// A copy into the process made of the caller's own space, at a place it may not have.
Attempt into_own_space(Guests& g, uint32_t size, uint32_t at) {
  uint32_t space = g.space(g.caller);
  Process& q = g.started(g.caller, space);
  Map before = map_of(q);
  g.m.call(g.caller, "copy_data", {space, g.source, size, at});
  return {&q, before, hex(space), g.last_result()};
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Refused,
    testing::Values(
        Refusal{"copy_data into another guest's pid", "copy_data", "that this process did not make",
                [](Guests& g) {
                  return into_victim(g, "copy_data", {uint32_t(g.victim.pid()), g.source, 300, kAt});
                }},
        Refusal{"put_data into another guest's pid", "put_data", "that this process did not make",
                [](Guests& g) {
                  return into_victim(g, "put_data", {uint32_t(g.victim.pid()), g.source, 300});
                }},
        Refusal{"put_data into its own pid", "put_data", "that this process did not make",
                [](Guests& g) {
                  Map before = map_of(g.caller);
                  g.m.call(g.caller, "put_data", {uint32_t(g.caller.pid()), g.source, 300});
                  return Attempt{&g.caller, before, hex(uint32_t(g.caller.pid())), g.last_result()};
                }},
        Refusal{"copy_data into a space another process made", "copy_data", "that this process did not make",
                [](Guests& g) {
                  uint32_t space = g.space(g.maker);
                  g.m.call(g.caller, "copy_data", {space, g.source, 300, kAt});
                  uint32_t result = g.last_result();
                  return Attempt{&g.started(g.maker, space), g.untouched(g.maker), hex(space), result};
                }},
        Refusal{"put_data into the process another made of its space", "put_data", "that this process did not make",
                [](Guests& g) {
                  uint32_t space = g.space(g.maker);
                  Process& q = g.started(g.maker, space);
                  Map before = map_of(q);
                  g.m.call(g.caller, "put_data", {space, g.source, 300});
                  return Attempt{&q, before, hex(space), g.last_result()};
                }},
        Refusal{"create_proc in a space another process made", "create_proc", "that this process did not make",
                [](Guests& g) {
                  uint32_t space = g.space(g.maker);
                  g.m.call(g.caller, "create_proc", {kCodeAt, space, 0, 0});
                  return Attempt{&g.started(g.maker, space), g.untouched(g.maker), hex(space), std::nullopt};
                }},
        Refusal{"copy_data past the caller's page budget", "copy_data", "page budget",
                [](Guests& g) {
                  g.caller.page_budget = 4;
                  uint32_t space = g.space(g.caller);
                  Process& q = g.started(g.caller, space);  // its code: one page
                  g.m.call(g.caller, "copy_data", {space, g.source, 3 * kPage, kAt});
                  Map before = map_of(q);
                  g.m.call(g.caller, "copy_data", {space, g.source, 1, kAt + 0x100000});
                  return Attempt{&q, before, hex(space), g.last_result()};
                }},
        Refusal{"alloc_memory_virt at the gate's page", "alloc_memory_virt", "not served",
                [](Guests& g) { return own_memory(g, 1, kGate); }},
        Refusal{"alloc_memory_virt reaching into the gate's page", "alloc_memory_virt", "not served",
                [](Guests& g) { return own_memory(g, 2, kGate - kPage); }},
        Refusal{"copy_data at a virt_addr in the gate's page", "copy_data", "the gate's page",
                [](Guests& g) { return into_own_space(g, 300, kGate + 0x10); }},
        Refusal{"copy_data running into the gate's page", "copy_data", "the gate's page",
                [](Guests& g) { return into_own_space(g, 2 * kPage, kGate - kPage); }},
        Refusal{"new_address_space past the bound, a space made a process counted", "new_address_space",
                "16 address spaces",
                [](Guests& g) {
                  g.started(g.caller, g.space(g.caller));
                  for (int i = 1; i < 16; ++i) EXPECT_NE(g.space(g.caller), 0u) << "space " << i;
                  Map before = map_of(g.caller);
                  g.space(g.caller);
                  return Attempt{&g.caller, before, "new_address_space", g.last_result()};
                }}),
    [](const testing::TestParamInfo<Refusal>& i) {
      std::string name;
      for (char ch : std::string(i.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A space the caller made: what it copies there before and after create_proc, and what it puts
// there, is in the process made of it, at the place asked for or one with the buffer's offset
// in its page; the rest of those pages is zero, and each page comes out of the caller's budget.
TEST(OwnSpace, CopiedAndPutBytesAreInTheProcessMadeOfIt) {
  Guests g;
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
  uint32_t buffer = g.source + 5;
  g.caller.write(buffer, payload);
  uint32_t budget = g.caller.page_budget;
  uint32_t space = g.space(g.caller);
  ASSERT_NE(space, 0u);

  g.m.call(g.caller, "copy_data", {space, buffer, 300, kAt + 0xF00});  // over a page boundary
  EXPECT_EQ(g.last_result(), kAt + 0xF00);
  Process& q = g.started(g.caller, space);
  g.m.call(g.caller, "copy_data", {space, buffer, 300, kAt + 0x10000});
  EXPECT_EQ(g.last_result(), kAt + 0x10000);
  uint32_t put = g.m.call(g.caller, "put_data", {space, buffer, 300});
  ASSERT_NE(put, 0u);
  EXPECT_EQ(put % kPage, buffer % kPage);

  for (auto [at, pages] : {std::pair{kAt + 0xF00, 2u}, {kAt + 0x10000, 1u}, {put, 1u}}) {
    SCOPED_TRACE(hex(at));
    uint32_t first = at & ~(kPage - 1);
    EXPECT_EQ(q.read(at, 300), payload);
    EXPECT_EQ(q.read(first, at - first), Bytes(at - first, 0));
    EXPECT_EQ(q.read(at + 300, first + pages * kPage - at - 300), Bytes(first + pages * kPage - at - 300, 0));
    EXPECT_FALSE(q.mapped(first + pages * kPage, 1)) << "no more than the pages the bytes need";
  }
  EXPECT_EQ(g.caller.page_budget, budget - 2 - 1 - 1 - 1);  // and the code's page
  EXPECT_EQ(g.caller.read(g.source, 5), Bytes(5, kSentinel));
  EXPECT_EQ(g.caller.read(buffer + 300, 16), Bytes(16, kSentinel));
  EXPECT_EQ(g.answer(q), uint32_t(q.pid()));
  EXPECT_TRUE(g.m.reports().empty());
  EXPECT_TRUE(g.m.faults().empty());
}

// Its maker's handle no longer reaches a process made of it that was stopped, on either
// machine: on the native one its host process is gone.
TEST(OwnSpace, AStoppedProcessMadeOfItTakesNothingMore) {
  Guests g;
  uint32_t space = g.space(g.caller);
  Process& q = g.started(g.caller, space);
  EXPECT_THROW(g.m.call(q, kAt), sim::GuestError) << "nothing there to run";
  ASSERT_FALSE(q.alive());
  Map before = map_of(q);
  uint32_t budget = g.caller.page_budget;
  g.m.call(g.caller, "copy_data", {space, g.source, 300, kAt});
  EXPECT_EQ(g.last_result(), 0u);
  EXPECT_EQ(map_of(q), before);
  EXPECT_EQ(g.caller.page_budget, budget);
  ASSERT_EQ(g.m.reports().size(), 1u);
  EXPECT_EQ(g.m.reports()[0].pid, g.caller.pid());
  EXPECT_EQ(g.m.reports()[0].text, "copy_data to address space " + hex(space) + " whose process has stopped");
  EXPECT_EQ(g.answer(g.caller), uint32_t(g.caller.pid()));
}

}  // namespace
