// The heap allocator, run as real i386 code inside the machine. The tests call malloc, free,
// calloc and realloc of the guest directly, and read the run and block headers and the
// allocator's statics out of guest memory to see exactly where things went.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

// The allocator's headers as it lays them out in guest memory.
constexpr uint32_t kMajPrev = 0, kMajNext = 4, kMajPages = 8, kMajSize = 12, kMajUsage = 16, kMajFirst = 20;
constexpr uint32_t kMinPrev = 0, kMinNext = 4, kMinBlock = 8, kMinMagic = 12, kMinSize = 16, kMinReq = 20;
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kLiveMagic = 0xC001C0DE;
constexpr uint32_t kFreedMagic = 0xDEADDEAD;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kMinRun = 16 * kPage;

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// The allocator's statics.
struct Stats {
  uint32_t root = 0;
  uint32_t best_bet = 0;
  uint64_t allocated = 0;
  uint64_t inuse = 0;
  int64_t warnings = 0;
  int64_t errors = 0;
  int64_t overruns = 0;
  bool operator==(const Stats&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stats& s) {
  return os << "{root " << hex(s.root) << ", best bet " << hex(s.best_bet) << ", allocated " << s.allocated
            << ", inuse " << s.inuse << ", warnings " << s.warnings << ", errors " << s.errors << ", overruns "
            << s.overruns << "}";
}

struct BlockView {
  uint32_t header = 0, size = 0, req_size = 0, ptr = 0;
  bool operator==(const BlockView&) const = default;
};

struct RunView {
  uint32_t addr = 0, pages = 0, size = 0, usage = 0;
  std::vector<BlockView> blocks;
  bool operator==(const RunView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RunView& r) {
  os << "run " << hex(r.addr) << " pages " << r.pages << " usage " << r.usage << " [";
  for (auto& b : r.blocks) os << " " << hex(b.header) << ":" << b.size << "/" << b.req_size;
  return os << " ]";
}

// Where malloc puts the caller's pointer for a header at h.
uint32_t result_for(uint32_t header) { return (header + kHeaderSize + 16 + 15) & ~15u; }

// A guest process running heap_guest, and the allocator's view of it.
struct Guest {
  explicit Guest(sim::MachineOptions options = {}, uint64_t budget = kTestBudget)
      : m(options, budget), p(m.load(guest_image("heap_guest"))) {}

  uint32_t malloc(uint32_t n) { return m.call(p, "malloc", {n}); }
  void free(uint32_t ptr) { m.call(p, "free", {ptr}); }
  uint32_t calloc(uint32_t nobj, uint32_t size) { return m.call(p, "calloc", {nobj, size}); }
  uint32_t realloc(uint32_t ptr, uint32_t n) { return m.call(p, "realloc", {ptr, n}); }

  uint64_t read64(uint32_t addr) const { return p.read32(addr) | uint64_t(p.read32(addr + 4)) << 32; }

  Stats stats() const {
    Stats s;
    s.root = p.read32(p.symbol("l_memRoot"));
    s.best_bet = p.read32(p.symbol("l_bestBet"));
    s.allocated = read64(p.symbol("l_allocated"));
    s.inuse = read64(p.symbol("l_inuse"));
    s.warnings = int64_t(read64(p.symbol("l_warningCount")));
    s.errors = int64_t(read64(p.symbol("l_errorCount")));
    s.overruns = int64_t(read64(p.symbol("l_possibleOverruns")));
    return s;
  }

  // The header that free would find for a pointer, through the offset byte.
  uint32_t header_of(uint32_t ptr) const {
    uint8_t offset = p.read8(ptr - 16);
    return (offset < 32 ? ptr - offset : ptr) - kHeaderSize;
  }

  // Every byte of every run in the list, with the statics: what "nothing else changed" means.
  std::pair<Stats, sim::Bytes> snapshot() const {
    sim::Bytes all;
    uint32_t run = p.read32(p.symbol("l_memRoot"));
    for (int guard = 0; run && guard < 100000; ++guard) {
      sim::Bytes b = p.read(run, p.read32(run + kMajSize));
      all.insert(all.end(), b.begin(), b.end());
      run = p.read32(run + kMajNext);
    }
    return {stats(), all};
  }

  TestMachine m;
  sim::Process& p;
};

// Walks the run list and every run's blocks, checking every invariant the allocator keeps
// between operations. `problem` names the first one broken; empty when all hold.
struct HeapView {
  std::vector<RunView> runs;
  std::string problem;
  const RunView* run_holding(uint32_t addr) const {
    for (auto& r : runs)
      if (addr >= r.addr && addr < r.addr + r.size) return &r;
    return nullptr;
  }
};

HeapView walk_heap(const Guest& g) {
  HeapView v;
  Stats s = g.stats();
  auto fail = [&](const std::string& what) {
    if (v.problem.empty()) v.problem = what;
    return v;
  };
  uint64_t allocated = 0, inuse = 0;
  bool bet_in_list = s.best_bet == 0;
  uint32_t prev_run = 0;
  for (uint32_t run = s.root; run; run = g.p.read32(run + kMajNext)) {
    if (v.runs.size() > 10000) return fail("run list does not end");
    if (!g.p.mapped(run, kHeaderSize)) return fail("run " + hex(run) + " is not mapped");
    RunView r{run, g.p.read32(run + kMajPages), g.p.read32(run + kMajSize), g.p.read32(run + kMajUsage), {}};
    std::string at = "run " + hex(run) + ": ";
    if (g.p.read32(run + kMajPrev) != prev_run) return fail(at + "prev link broken");
    if (r.pages < 16) return fail(at + "fewer than 16 pages");
    if (r.size != r.pages * kPage) return fail(at + "size is not pages * 4096");
    if (!g.p.mapped(run, r.size)) return fail(at + "not all mapped");
    uint32_t first = g.p.read32(run + kMajFirst);
    uint32_t usage = kHeaderSize, prev_block = 0, free_from = run + kHeaderSize;
    for (uint32_t b = first; b; b = g.p.read32(b + kMinNext)) {
      std::string bat = at + "block " + hex(b) + ": ";
      if (r.blocks.size() > 100000) return fail(bat + "block list does not end");
      if (b < free_from) return fail(bat + "overlaps what lies before it or is out of order");
      if (b + kHeaderSize > run + r.size) return fail(bat + "header outside its run");
      BlockView bv{b, g.p.read32(b + kMinSize), g.p.read32(b + kMinReq), result_for(b)};
      if (g.p.read32(b + kMinPrev) != prev_block) return fail(bat + "prev link broken");
      if (g.p.read32(b + kMinBlock) != run) return fail(bat + "block field names another run");
      if (g.p.read32(b + kMinMagic) != kLiveMagic) return fail(bat + "linked without the live magic");
      if (uint64_t(b) + kHeaderSize + bv.size > run + r.size) return fail(bat + "region runs past its run");
      if (bv.size < uint64_t(bv.req_size) + 32) return fail(bat + "region smaller than req_size + 32");
      if (g.p.read8(bv.ptr - 16) != bv.ptr - (b + kHeaderSize)) return fail(bat + "offset byte wrong");
      usage += kHeaderSize + bv.size;
      inuse += bv.size;
      free_from = b + kHeaderSize + bv.size;
      prev_block = b;
      r.blocks.push_back(bv);
    }
    if (usage != r.usage)
      return fail(at + "usage " + std::to_string(r.usage) + ", blocks add up to " + std::to_string(usage));
    allocated += r.size;
    if (run == s.best_bet) bet_in_list = true;
    prev_run = run;
    v.runs.push_back(r);
  }
  if (allocated != s.allocated)
    return fail("l_allocated " + std::to_string(s.allocated) + ", runs add up to " + std::to_string(allocated));
  if (inuse != s.inuse)
    return fail("l_inuse " + std::to_string(s.inuse) + ", blocks add up to " + std::to_string(inuse));
  if (!bet_in_list) return fail("best bet " + hex(s.best_bet) + " is not a run of the list");
  return v;
}

// Writes n bytes of a pattern at ptr and a sentinel byte after them (the block always has at
// least one byte of its own past the caller's), and gives back what the n + 1 bytes must be.
sim::Bytes fill(Guest& g, uint32_t ptr, uint32_t n, uint8_t seed) {
  sim::Bytes b(n + 1);
  for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13 + (i >> 8));
  b[n] = uint8_t(~(seed + n * 13 + (n >> 8)));
  g.p.write(ptr, b);
  return b;
}

// ---------------------------------------------------------------------------------------
// The layout of a fresh heap.

TEST(HeapLayout, FirstTwoBlocksOfAFreshHeap) {
  Guest g;
  ASSERT_EQ(g.stats(), Stats{});
  uint32_t first = g.malloc(0);
  uint32_t a = g.stats().root;
  ASSERT_NE(a, 0u);
  ASSERT_EQ(a % kPage, 0u) << "this machine hands out page-aligned runs";
  EXPECT_EQ(first, a + 64);
  EXPECT_EQ(g.header_of(first), a + 24);
  EXPECT_EQ(g.p.read8(a + 48), 16);
  EXPECT_EQ(g.p.read32(a + 24 + kMinSize), 32u);
  EXPECT_EQ(g.p.read32(a + 24 + kMinReq), 0u);

  uint32_t second = g.malloc(0);
  EXPECT_EQ(second, a + 128);
  EXPECT_EQ(g.header_of(second), a + 80);
  EXPECT_EQ(g.p.read8(a + 112), 24);

  EXPECT_EQ(g.p.read32(a + kMajUsage), 136u);
  EXPECT_EQ(g.p.read32(a + kMajPages), 16u);
  Stats s = g.stats();
  EXPECT_EQ(s.inuse, 64u);
  EXPECT_EQ(s.allocated, 65536u);
  EXPECT_EQ(s.best_bet, a);
  EXPECT_EQ(s.warnings + s.errors + s.overruns, 0);
  EXPECT_EQ(walk_heap(g).problem, "");
}

// The run made for one request: at least 16 pages, more once request, both headers and the
// alignment overhead no longer fit in them.
struct RunSizeCase {
  uint32_t request;
  uint32_t pages;
};
void PrintTo(const RunSizeCase& c, std::ostream* os) {
  *os << "malloc(" << c.request << ") -> " << c.pages << " pages";
}

class RunSize : public testing::TestWithParam<RunSizeCase> {};

TEST_P(RunSize, FirstRunHasThePagesTheRequestNeeds) {
  sim::MachineOptions o;
  o.record_kernel_calls = true;
  Guest g(o);
  uint32_t ptr = g.malloc(GetParam().request);
  ASSERT_NE(ptr, 0u);
  uint32_t run = g.stats().root;
  EXPECT_EQ(g.p.read32(run + kMajPages), GetParam().pages);
  EXPECT_EQ(g.p.read32(run + kMajSize), GetParam().pages * kPage);
  EXPECT_EQ(g.stats().allocated, GetParam().pages * kPage);
  EXPECT_EQ(g.p.pages_allocated(), GetParam().pages);
  std::vector<uint32_t> asked;
  for (auto& c : g.m.kernel_calls())
    if (c.eax == 7) asked.push_back(c.ebx);
  EXPECT_EQ(asked, std::vector<uint32_t>{GetParam().pages});
  // The caller's bytes and the sentinel after them fit inside the run.
  sim::Bytes want = fill(g, ptr, GetParam().request, 0x5A);
  EXPECT_EQ(g.p.read(ptr, GetParam().request + 1), want);
  EXPECT_EQ(walk_heap(g).problem, "");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RunSize,
                         testing::Values(RunSizeCase{0, 16}, RunSizeCase{65456, 16}, RunSizeCase{65457, 17},
                                         RunSizeCase{65456 + 4096, 17}, RunSizeCase{65457 + 4096, 18},
                                         RunSizeCase{1u << 20, 257}));

// ---------------------------------------------------------------------------------------
// Where a request goes: scripts of mallocs and frees, each step with where it must land.

constexpr int kAny = -100;  // no expectation
constexpr int kNone = -1;   // for the best bet: null

struct Step {
  enum Kind { kMalloc, kFree } kind;
  char slot;            // names the block
  uint32_t size = 0;    // request size of a malloc
  int run = kAny;       // the run it lands in, counting runs in the order they appeared
  int offset = kAny;    // its header's offset from the start of that run
  int best_bet = kAny;  // the run of l_bestBet after the step, or kNone
  int runs = kAny;      // runs in the list after the step
};

Step M(char slot, uint32_t size, int run, int offset, int best_bet = kAny, int runs = kAny) {
  return Step{Step::kMalloc, slot, size, run, offset, best_bet, runs};
}
Step F(char slot, int best_bet = kAny, int runs = kAny) {
  return Step{Step::kFree, slot, 0, kAny, kAny, best_bet, runs};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

class Placement : public testing::TestWithParam<Script> {};

TEST_P(Placement, EveryStepLandsWhereFirstFitAndTheBestBetPutIt) {
  Guest g;
  std::vector<uint32_t> seen;  // runs in the order they appeared
  std::map<char, uint32_t> live;
  auto run_index = [&](uint32_t run) -> int {
    if (run == 0) return kNone;
    auto it = std::find(seen.begin(), seen.end(), run);
    return it == seen.end() ? kAny : int(it - seen.begin());
  };
  int n = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(n++) + " (" + (s.kind == Step::kMalloc ? "malloc " : "free ") + s.slot + ")");
    if (s.kind == Step::kMalloc) {
      uint32_t ptr = g.malloc(s.size);
      ASSERT_NE(ptr, 0u);
      live[s.slot] = ptr;
    } else {
      g.free(live.at(s.slot));
      live.erase(s.slot);
    }
    HeapView v = walk_heap(g);
    ASSERT_EQ(v.problem, "");
    for (auto& r : v.runs)
      if (std::find(seen.begin(), seen.end(), r.addr) == seen.end()) seen.push_back(r.addr);
    if (s.kind == Step::kMalloc) {
      uint32_t ptr = live[s.slot];
      uint32_t header = g.header_of(ptr);
      uint32_t run = g.p.read32(header + kMinBlock);
      const RunView* holder = v.run_holding(header);
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->addr, run);
      if (s.run != kAny) EXPECT_EQ(run_index(run), s.run);
      if (s.offset != kAny) EXPECT_EQ(int(header - run), s.offset);
      EXPECT_EQ(ptr % 16, 0u);
      EXPECT_EQ(g.p.read32(header + kMinReq), s.size);
    }
    if (s.best_bet != kAny) EXPECT_EQ(run_index(g.stats().best_bet), s.best_bet);
    if (s.runs != kAny) EXPECT_EQ(int(v.runs.size()), s.runs);
  }
}

// Sizes below are requests; a block takes request + 56 bytes of its run, a fresh 16-page
// run has 65,512 bytes of free room.
INSTANTIATE_TEST_SUITE_P(
    Search, Placement,
    testing::Values(
        // Free room of exactly request + 56 is enough: the block ends at the run's last byte.
        Script{"ExactFitAtTheEndOfARun", {M('a', 1000, 0, 24, 0), M('b', 64400, 0, 1080, 0, 1)}},
        // One byte more and the run is not even walked: a new run, placed into at once
        // without being compared with the best bet, which stays on the full run.
        Script{"OneByteMoreTakesANewRunUncompared", {M('a', 1000, 0, 24, 0), M('b', 64401, 1, 24, 0, 2)}},
        // Enough free room in total but in two gaps that are each too small: the run is
        // walked, nothing fits, and the appended run is compared first, so it becomes the
        // best bet.
        Script{"SplitRoomAppendsAComparedRun",
               {M('a', 1000, 0, 24, 0), M('b', 30000, 0, 1080, 0), M('c', 1000, 0, 31136, 0), F('b', 0),
                M('d', 39944, 1, 24, 1, 2)}},
        // The best bet has exactly the room needed, not more: the search starts at the root,
        // whose larger room makes it the best bet.
        Script{"BestBetWithExactlyTheRoomIsNotStartedFrom",
               {M('a', 40000, 0, 24, 0), M('b', 30000, 1, 24, 0), M('c', 30000, 1, 30080, 1),
                M('d', 5344, 0, 40080, 0)}},
        // One byte less and it starts at the best bet.
        Script{"BestBetWithMoreRoomIsStartedFrom",
               {M('a', 40000, 0, 24, 0), M('b', 30000, 1, 24, 0), M('c', 30000, 1, 30080, 1),
                M('d', 5343, 1, 60136, 1)}},
        // A search from the best bet that finds no gap goes on from the root, and the root
        // run has the gap. Frees move the best bet to the run with strictly more room.
        Script{"SearchFromTheBestBetStartsAgainAtTheRoot",
               {M('a', 40000, 0, 24, 0), M('t', 25400, 0, 40080, 0), M('b', 19944, 1, 24, 0),
                M('e', 25400, 1, 20024, 1), F('t', 0), F('b', 1), M('x', 21944, 0, 40080, 1, 2)}},
        // A run emptied by free stays in the list and, with strictly more room than the best
        // bet, becomes it: a request too large for every other run goes there, at its start,
        // instead of into a new run.
        Script{"EmptiedRunBecomesTheBestBet",
               {M('a', 40000, 0, 24, 0), M('b', 30000, 1, 24, 0), M('c', 30000, 1, 30080, 1), F('a', 0, 2),
                M('d', 40000, 0, 24, 0, 2)}},
        // An emptied run with less room than the best bet does not become it, but a search
        // from the root still reaches it once the best bet has filled up.
        Script{"EmptiedRunIsSearchedBeforeARunIsAppended",
               {M('a', 65000, 0, 24, 0), M('b', 70000, 1, 24, 0, 2), F('b', 1), F('a', 1, 2), M('c', 70000, 1, 24, 1),
                M('d', 60000, 0, 24, 0, 2)}},
        // Equal free room is no reason to move the best bet, in malloc or in free.
        Script{"TiesLeaveTheBestBetWhereItIs",
               {M('a', 19944, 0, 24, 0), M('b', 19944, 0, 20024, 0), M('e', 20000, 0, 40024, 0),
                M('c', 40000, 1, 24, 0), F('a', 0), M('d', 21000, 1, 40080, 0), F('d', 0)}},
        // A freed block in the middle leaves a gap that a request fitting there reuses from
        // its start, rather than the room after the last block.
        Script{"MiddleGapReusedExactly",
               {M('a', 100, 0, 24), M('b', 100, 0, 180), M('c', 100, 0, 336), F('b'), M('d', 100, 0, 180)}},
        Script{"MiddleGapReusedFromItsStart",
               {M('a', 100, 0, 24), M('b', 100, 0, 180), M('c', 100, 0, 336), F('b'), M('d', 44, 0, 180),
                M('e', 0, 0, 280)}},
        Script{"MiddleGapTooSmallByOneByte",
               {M('a', 100, 0, 24), M('b', 100, 0, 180), M('c', 100, 0, 336), F('b'), M('d', 101, 0, 492)}},
        Script{"GapBeforeTheFirstBlockReused",
               {M('a', 100, 0, 24), M('b', 100, 0, 180), F('a'), M('d', 100, 0, 24), M('e', 0, 0, 336)}},
        // Freeing the only block of the only run keeps the run: the next request goes back to
        // its start. One too large for it appends a run, which stays too once emptied and,
        // being larger, takes the best bet.
        Script{"EmptiedRootIsReusedInPlace",
               {M('a', 0, 0, 24, 0, 1), F('a', 0, 1), M('b', 0, 0, 24, 0, 1), F('b', 0, 1), M('c', 70000, 1, 24, 0, 2),
                F('c', 1, 2), M('d', 0, 1, 24, 1, 2)}}),
    [](const testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

TEST(HeapLifecycle, EmptiedRunStaysForTheNextMalloc) {
  sim::MachineOptions o;
  o.record_kernel_calls = true;
  Guest g(o);
  uint32_t a = g.malloc(100);
  Stats live = g.stats();
  uint32_t run = live.root;
  g.free(a);
  Stats want = live;
  want.inuse = 0;
  EXPECT_EQ(g.stats(), want) << "root, best bet and l_allocated stay";
  EXPECT_EQ(g.p.read32(run + kMajUsage), 24u);
  EXPECT_EQ(g.p.read32(run + kMajFirst), 0u);
  EXPECT_EQ(g.p.read32(g.header_of(a) + kMinMagic), kFreedMagic);
  EXPECT_EQ(walk_heap(g).problem, "");

  EXPECT_EQ(g.malloc(100), a);
  EXPECT_EQ(g.stats(), live);
  EXPECT_EQ(g.p.read32(g.header_of(a) + kMinMagic), kLiveMagic);
  EXPECT_EQ(g.p.pages_allocated(), 16u);
  EXPECT_EQ(std::count_if(g.m.kernel_calls().begin(), g.m.kernel_calls().end(),
                          [](const sim::KernelCall& c) { return c.eax == 7; }),
            1);
}

// Loops that empty their runs over and over, run inside the guest: once the loop has settled,
// every request finds a run that an earlier round left empty, and the kernel is never asked
// again however long the loop goes on.
struct ReuseCase {
  const char* name;
  std::vector<uint32_t> sizes;  // one block of each, all live at once, then all freed
  uint32_t rounds;
  std::vector<uint32_t> runs;  // pages of every run the loop asks for
  uint32_t settled = 1;        // rounds after which it has asked for all of them
};
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class HeapReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(HeapReuse, NoKernelCallOnceSettled) {
  const ReuseCase& c = GetParam();
  sim::MachineOptions o;
  o.record_kernel_calls = true;
  // About 300 instructions a block; the budget grows with the loop (below), so that a loop
  // that stops making progress spends little of it.
  const uint64_t per_round = 300 * c.sizes.size();
  Guest g(o, kTestBudget + c.settled * per_round);
  uint32_t count = uint32_t(c.sizes.size());
  uint32_t sizes = g.p.map_scratch(1), held = sizes + 64, end = held + 4 * count;
  for (uint32_t i = 0; i < count; ++i) g.p.write32(sizes + 4 * i, c.sizes[i]);
  g.p.write32(end, 0xA5A5A5A5);
  auto page_requests = [&] {
    std::vector<uint32_t> pages;
    for (auto& k : g.m.kernel_calls())
      if (k.eax == 7) pages.push_back(k.ebx);
    return pages;
  };

  EXPECT_EQ(g.m.call(g.p, "heap_rounds", {c.settled, sizes, count, held}), 0u);
  ASSERT_EQ(page_requests(), c.runs);
  std::vector<uint32_t> settled_round;
  for (uint32_t i = 0; i < count; ++i) settled_round.push_back(g.p.read32(held + 4 * i));

  uint32_t failed = 0;
  for (uint32_t done = c.settled, chunk = (c.rounds - c.settled + 9) / 10; done < c.rounds; done += chunk) {
    chunk = std::min(chunk, c.rounds - done);
    g.m.extend_budget(chunk * per_round);
    failed += g.m.call(g.p, "heap_rounds", {chunk, sizes, count, held});
  }
  EXPECT_EQ(failed, 0u) << "mallocs that gave null";
  EXPECT_EQ(page_requests(), c.runs) << "kernel calls after the loop settled";
  EXPECT_EQ(g.m.kernel_calls().size(), c.runs.size()) << "no other kernel call either";
  EXPECT_EQ(g.p.read32(end), 0xA5A5A5A5u);

  // Every round since has put its blocks where the settled round put them, all now freed,
  // and every run is still in the list, empty.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ptr = g.p.read32(held + 4 * i);
    EXPECT_EQ(ptr, settled_round[i]) << "block " << i;
    EXPECT_EQ(g.p.read32(g.header_of(ptr) + kMinMagic), kFreedMagic);
    EXPECT_EQ(g.p.read32(g.header_of(ptr) + kMinReq), c.sizes[i]);
  }
  HeapView v = walk_heap(g);
  ASSERT_EQ(v.problem, "");
  ASSERT_EQ(v.runs.size(), c.runs.size());
  for (auto& r : v.runs) {
    EXPECT_EQ(r.usage, 24u) << r;
    EXPECT_TRUE(r.blocks.empty()) << r;
  }
  Stats s = g.stats();
  EXPECT_EQ(s.inuse, 0u);
  EXPECT_EQ(s.allocated, uint64_t(g.p.pages_allocated()) * kPage);
  EXPECT_EQ(s.warnings + s.errors + s.overruns, 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, HeapReuse,
                         testing::Values(
                             // p = malloc(16); free(p); a million times.
                             ReuseCase{"SixteenBytesAMillionTimes", {16}, 1'000'000, {16}},
                             // The largest request a 16-page run holds, one byte more, and a mebibyte.
                             ReuseCase{"LargestForSixteenPages", {65456}, 10'000, {16}},
                             ReuseCase{"OneByteMoreTakesSeventeenPages", {65457}, 10'000, {17}},
                             ReuseCase{"OneMebibyte", {1u << 20}, 10'000, {257}},
                             // Several runs live at once, each emptied every round: as many runs as were live.
                             ReuseCase{"TwoFullRunsAtOnce", {65456, 65456}, 10'000, {16, 16}},
                             // A read handler's data buffer of 64 KiB and its encoded reply, a few bytes longer.
                             ReuseCase{"ReadBufferAndItsReply", {65536, 65548}, 10'000, {17, 17}},
                             // Mixed sizes: the second round starts at the best bet, the emptied mebibyte run,
                             // and puts the two smaller blocks there, so the mebibyte needs a run of its own once
                             // more. From then on every round lands where the second did.
                             ReuseCase{"AllThreeSizesAtOnce", {65456, 65457, 1u << 20}, 10'000, {16, 17, 257, 257}, 2}),
                         [](const testing::TestParamInfo<ReuseCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Bad pointers and the counters.

// A heap with a few blocks, some freed, so that "nothing else changed" has something to see.
struct Busy {
  Guest g;
  uint32_t a, b, c;
  explicit Busy(sim::MachineOptions options = {}) : g(options) {
    a = g.malloc(100);
    b = g.malloc(2000);
    c = g.malloc(0);
    uint32_t d = g.malloc(300);
    g.free(d);
  }
};

TEST(HeapErrors, FreeOfNullOnlyCountsAWarning) {
  Busy h;
  auto [before, bytes] = h.g.snapshot();
  h.g.free(0);
  auto [after, bytes_after] = h.g.snapshot();
  Stats want = before;
  want.warnings += 1;
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
}

TEST(HeapErrors, DoubleFreeCountsAnErrorButNoOverrun) {
  Busy h;
  h.g.free(h.b);
  auto [before, bytes] = h.g.snapshot();
  EXPECT_EQ(h.g.p.read32(h.g.header_of(h.b) + kMinMagic), kFreedMagic);
  h.g.free(h.b);
  auto [after, bytes_after] = h.g.snapshot();
  Stats want = before;
  want.errors += 1;
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
  EXPECT_EQ(walk_heap(h.g).problem, "");
}

// A header whose magic was overwritten: free and realloc refuse it, counting a possible
// overrun when the low 24, 16 or 8 bits still read like the live magic.
struct MagicCase {
  uint32_t magic;
  bool overrun;
};
void PrintTo(const MagicCase& c, std::ostream* os) { *os << hex(c.magic) << (c.overrun ? " (possible overrun)" : ""); }

class BadMagic : public testing::TestWithParam<std::tuple<bool, MagicCase>> {};

TEST_P(BadMagic, IsCountedAndChangesNothing) {
  auto [through_realloc, mc] = GetParam();
  Busy h;
  uint32_t header = h.g.header_of(h.b);
  sim::Bytes content = fill(h.g, h.b, 2000, 0x31);
  h.g.p.write32(header + kMinMagic, mc.magic);
  auto [before, bytes] = h.g.snapshot();
  if (through_realloc) EXPECT_EQ(h.g.realloc(h.b, 5000), 0u);
  else h.g.free(h.b);
  auto [after, bytes_after] = h.g.snapshot();
  Stats want = before;
  want.errors += 1;
  want.overruns += mc.overrun ? 1 : 0;
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
  // With the magic put back the block is as it was and frees normally.
  h.g.p.write32(header + kMinMagic, kLiveMagic);
  EXPECT_EQ(h.g.p.read(h.b, 2001), content);
  EXPECT_EQ(walk_heap(h.g).problem, "");
  h.g.free(h.b);
  EXPECT_EQ(h.g.stats().errors, 1);
  EXPECT_EQ(walk_heap(h.g).problem, "");
}

INSTANTIATE_TEST_SUITE_P(Magics, BadMagic,
                         testing::Combine(testing::Bool(),
                                          testing::Values(MagicCase{0x0001C0DE, true}, MagicCase{0xFF01C0DE, true},
                                                          MagicCase{0x0000C0DE, true}, MagicCase{0x1234C0DE, true},
                                                          MagicCase{0x000000DE, true}, MagicCase{0xC001C0DF, false},
                                                          MagicCase{0xC001C1DE, true}, MagicCase{0xDEADDEAD, false},
                                                          MagicCase{0x00000000, false}, MagicCase{0xC0DE0000, false},
                                                          MagicCase{0xDE000000, false})),
                         [](const testing::TestParamInfo<std::tuple<bool, MagicCase>>& i) {
                           return std::string(std::get<0>(i.param) ? "realloc_" : "free_") +
                                  hex(std::get<1>(i.param).magic);
                         });

// The offset byte in front of a pointer tells free how far back the block's region starts.
// Values from 32 up are no offset at all, and neither is 0: the header is then taken to be
// right in front of the pointer. A magic planted there shows where free looked.
class OffsetByte : public testing::TestWithParam<uint8_t> {};

TEST_P(OffsetByte, OutOfRangeMeansTheHeaderIsRightInFront) {
  Guest g;
  uint32_t p = g.malloc(64);
  ASSERT_EQ(g.p.read8(p - 16), 16) << "the first block of a run has the smallest offset";
  sim::Bytes content = fill(g, p, 64, 0x21);
  g.p.write(p - 16, {GetParam()});
  g.p.write32(p - 24 + kMinMagic, 0x0000C0DE);  // between the offset byte and p: the block's own
  auto [before, bytes] = g.snapshot();
  g.free(p);
  Stats want = before;
  want.errors += 1;
  want.overruns += 1;
  auto [after, bytes_after] = g.snapshot();
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
  EXPECT_EQ(g.realloc(p, 100), 0u);
  want.errors += 1;
  want.overruns += 1;
  EXPECT_EQ(g.stats(), want);
  g.p.write(p - 16, {16});
  EXPECT_EQ(g.p.read(p, 65), content);
  g.free(p);
  EXPECT_EQ(g.stats().inuse, 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, OffsetByte, testing::Values(0, 32, 33, 200, 255));

// ---------------------------------------------------------------------------------------
// realloc.

TEST(HeapRealloc, ShrinksInPlaceThenMovesCopyingOnlyTheLoweredSize) {
  Guest g;
  uint32_t p = g.malloc(100);
  uint32_t header = g.header_of(p);
  uint32_t run = g.stats().root;
  sim::Bytes content = fill(g, p, 100, 0x40);
  Stats before = g.stats();
  uint32_t usage = g.p.read32(run + kMajUsage);

  EXPECT_EQ(g.realloc(p, 40), p);
  EXPECT_EQ(g.p.read32(header + kMinReq), 40u);
  EXPECT_EQ(g.p.read32(header + kMinSize), 132u);
  EXPECT_EQ(g.p.read32(run + kMajUsage), usage);
  EXPECT_EQ(g.stats(), before);
  EXPECT_EQ(g.p.read(p, 101), content) << "shrinking touches no byte";

  // Mark the free room after the block, where the moved block will go.
  uint32_t tail = header + kHeaderSize + 132;
  g.p.write(tail, sim::Bytes(run + kMinRun - tail, 0xEE));

  // 60 is below the 100 first asked for, but above the 40 asked for since: a move.
  uint32_t q = g.realloc(p, 60);
  ASSERT_NE(q, 0u);
  EXPECT_NE(q, p);
  EXPECT_EQ(g.header_of(q), tail) << "first fit: right after the old block";
  sim::Bytes moved = g.p.read(q, 61);
  EXPECT_EQ(sim::Bytes(moved.begin(), moved.begin() + 40), sim::Bytes(content.begin(), content.begin() + 40));
  EXPECT_EQ(sim::Bytes(moved.begin() + 40, moved.end()), sim::Bytes(21, 0xEE)) << "exactly 40 bytes copied";
  EXPECT_EQ(g.p.read32(header + kMinMagic), kFreedMagic);
  EXPECT_EQ(g.p.read32(tail + kMinReq), 60u);
  Stats s = g.stats();
  EXPECT_EQ(s.inuse, 92u);
  EXPECT_EQ(s.warnings + s.errors, 0);
  EXPECT_EQ(walk_heap(g).problem, "");
  // Grows never happen in place, even with free room right behind.
  EXPECT_NE(g.realloc(q, 61), q);
}

// A move copies the bytes last asked for as the byte loop would, in words and then the 0 to 3
// bytes after them: every word count with every tail, and not a byte past them; calloc clears
// exactly the bytes asked for.
class HeapCopies : public testing::TestWithParam<uint32_t> {};

TEST_P(HeapCopies, ReallocMovesExactlyTheBytesAskedFor) {
  uint32_t n = GetParam();
  Guest g;
  uint32_t p = g.malloc(n);
  ASSERT_NE(p, 0u);
  sim::Bytes content = fill(g, p, n, uint8_t(n));
  uint32_t header = g.header_of(p), run = g.stats().root;
  uint32_t tail = (header + kHeaderSize + 16 + n + 15 + 16) & ~15u;  // past the block, the offset room and its own
  g.p.write(tail, sim::Bytes(run + kMinRun - tail, 0xEE));
  uint32_t q = g.realloc(p, n + 40);
  ASSERT_NE(q, 0u);
  ASSERT_GE(q, tail) << "moved into the marked room";
  sim::Bytes moved = g.p.read(q, n + 40);
  EXPECT_EQ(sim::Bytes(moved.begin(), moved.begin() + n), sim::Bytes(content.begin(), content.begin() + n));
  EXPECT_EQ(sim::Bytes(moved.begin() + n, moved.end()), sim::Bytes(40, 0xEE)) << "nothing past the bytes asked for";
}

TEST_P(HeapCopies, CallocClearsExactlyTheBytesAskedFor) {
  uint32_t n = GetParam();
  Guest g;
  uint32_t first = g.malloc(0);
  uint32_t run = g.stats().root;
  uint32_t from = first + 16;
  g.p.write(from, sim::Bytes(run + kMinRun - from, 0xEE));
  uint32_t q = g.calloc(1, n);
  ASSERT_NE(q, 0u);
  sim::Bytes got = g.p.read(q, n + 24);
  EXPECT_EQ(sim::Bytes(got.begin(), got.begin() + n), sim::Bytes(n, 0));
  EXPECT_EQ(sim::Bytes(got.begin() + n, got.end()), sim::Bytes(24, 0xEE)) << "nothing past the bytes asked for";
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeapCopies,
                         testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 4093u,
                                         4094u, 4095u, 4096u, 4097u, 20001u));

// The degenerate calls, each against a heap of a few blocks: what comes back and how the
// statics move.
struct ReallocCase {
  const char* name;
  std::function<uint32_t(Busy&)> call;
  std::function<bool(Busy&, uint32_t)> result_ok;
  std::function<void(Busy&, Stats&)> expected_change;
};
void PrintTo(const ReallocCase& c, std::ostream* os) { *os << c.name; }

class ReallocEdge : public testing::TestWithParam<ReallocCase> {};

TEST_P(ReallocEdge, ResultAndStatics) {
  Busy h;
  Stats want = h.g.stats();
  GetParam().expected_change(h, want);
  uint32_t r = GetParam().call(h);
  EXPECT_TRUE(GetParam().result_ok(h, r)) << "result " << hex(r);
  EXPECT_EQ(h.g.stats(), want);
  EXPECT_EQ(walk_heap(h.g).problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReallocEdge,
    testing::Values(
        // As malloc would: the gap left by the freed 300-byte block, right after c.
        ReallocCase{"NullPointerIsMalloc", [](Busy& h) { return h.g.realloc(0, 48); },
                    [](Busy& h, uint32_t r) {
                      return r == result_for(h.g.header_of(h.c) + kHeaderSize + 32) &&
                             h.g.p.read32(h.g.header_of(r) + kMinReq) == 48;
                    },
                    [](Busy&, Stats& s) { s.inuse += 80; }},
        ReallocCase{"ZeroSizeFrees", [](Busy& h) { return h.g.realloc(h.b, 0); },
                    [](Busy& h, uint32_t r) {
                      return r == 0 && h.g.p.read32(h.g.header_of(h.b) + kMinMagic) == kFreedMagic;
                    },
                    [](Busy&, Stats& s) { s.inuse -= 2032; }},
        ReallocCase{"NullPointerAndZeroSizeCountsAWarning", [](Busy& h) { return h.g.realloc(0, 0); },
                    [](Busy&, uint32_t r) { return r == 0; }, [](Busy&, Stats& s) { s.warnings += 1; }},
        ReallocCase{"FreedPointerCountsAnError",
                    [](Busy& h) {
                      h.g.free(h.a);
                      return h.g.realloc(h.a, 500);
                    },
                    [](Busy& h, uint32_t r) {
                      return r == 0 && h.g.p.read32(h.g.header_of(h.a) + kMinMagic) == kFreedMagic;
                    },
                    [](Busy&, Stats& s) {
                      s.inuse -= 132;
                      s.errors += 1;
                    }},
        ReallocCase{"SameSizeStaysInPlace", [](Busy& h) { return h.g.realloc(h.b, 2000); },
                    [](Busy& h, uint32_t r) { return r == h.b; }, [](Busy&, Stats&) {}}),
    [](const testing::TestParamInfo<ReallocCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------
// Requests that cannot be served.

// Sizes whose run would not fit in 32 bits, and products that overflow: null, without a
// kernel call for sizes no run could describe, and nothing changes.
struct RefusalCase {
  const char* name;
  std::function<uint32_t(Busy&)> call;
  bool asks_kernel;  // whether a run is asked for (and refused)
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, GivesNullAndLeavesTheHeapAlone) {
  sim::MachineOptions o;
  o.record_kernel_calls = true;
  Busy h(o);
  sim::Bytes b_content = fill(h.g, h.b, 2000, 0x77);
  auto [before, bytes] = h.g.snapshot();
  auto page_requests = [&] {
    return std::count_if(h.g.m.kernel_calls().begin(), h.g.m.kernel_calls().end(),
                         [](const sim::KernelCall& c) { return c.eax == 7; });
  };
  auto asked_before = page_requests();
  EXPECT_EQ(GetParam().call(h), 0u);
  EXPECT_EQ(page_requests() - asked_before, GetParam().asks_kernel ? 1 : 0);
  auto [after, bytes_after] = h.g.snapshot();
  Stats want = before;
  want.warnings += GetParam().asks_kernel ? 1 : 0;
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
  EXPECT_EQ(h.g.p.read(h.b, 2001), b_content);
  EXPECT_EQ(walk_heap(h.g).problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        // The largest request a run can describe: a million pages, which no kernel has.
        RefusalCase{"LargestDescribableRequest", [](Busy& h) { return h.g.malloc(0xFFFFEFB0); }, true},
        RefusalCase{"OneMoreWouldWrapThePageCount", [](Busy& h) { return h.g.malloc(0xFFFFEFB1); }, false},
        RefusalCase{"AdjustedSizeWouldWrap", [](Busy& h) { return h.g.malloc(0xFFFFFFE0); }, false},
        RefusalCase{"AllOnes", [](Busy& h) { return h.g.malloc(0xFFFFFFFF); }, false},
        RefusalCase{"CallocProductOverflows", [](Busy& h) { return h.g.calloc(0x10000, 0x10000); }, false},
        RefusalCase{"CallocProductOverflowsByOne", [](Busy& h) { return h.g.calloc(3, 0x55555556); }, false},
        RefusalCase{"CallocProductTooLarge", [](Busy& h) { return h.g.calloc(0xFFFF, 0x10001); }, false},
        RefusalCase{"ReallocTooLargeKeepsTheBlock", [](Busy& h) { return h.g.realloc(h.b, 0xFFFFFFF0); }, false},
        RefusalCase{"ReallocWithoutPagesKeepsTheBlock",
                    [](Busy& h) {
                      h.g.p.page_budget = 0;
                      return h.g.realloc(h.b, 70000);
                    },
                    true}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST(HeapCalloc, ZeroesWhatItHandsOut) {
  Guest g;
  // Dirty the memory that the calloc block will take: a freed block's bytes stay as they were.
  uint32_t a = g.malloc(5000);
  uint32_t keep = g.malloc(0);
  ASSERT_NE(keep, 0u);
  sim::Bytes dirt = fill(g, a, 5000, 0xAB);
  ASSERT_EQ(g.p.read(a, 5001), dirt);
  g.free(a);
  uint32_t z = g.calloc(7, 300);
  ASSERT_NE(z, 0u);
  EXPECT_LT(z, a + 5000) << "placed over the dirtied bytes";
  EXPECT_EQ(g.p.read(z, 2100), sim::Bytes(2100, 0));
  EXPECT_EQ(g.p.read32(g.header_of(z) + kMinReq), 2100u);
  // Nothing asked is a malloc(0): a valid, distinct pointer.
  uint32_t none = g.calloc(0, 0xFFFFFFFF);
  EXPECT_NE(none, 0u);
  EXPECT_NE(none, z);
  EXPECT_EQ(g.p.read32(g.header_of(none) + kMinReq), 0u);
  EXPECT_EQ(walk_heap(g).problem, "");
}

// ---------------------------------------------------------------------------------------
// Exhaustion: the machine's page budget spent.

TEST(HeapExhaustion, NullUntilBlocksAreFreed) {
  Guest g;
  uint32_t a = g.malloc(100);
  uint32_t big = g.malloc(65300);  // the rest of the root run, to the last byte
  ASSERT_NE(big, 0u);
  ASSERT_EQ(g.p.read32(g.stats().root + kMajUsage), kMinRun);
  g.p.page_budget = 0;

  auto [before, bytes] = g.snapshot();
  EXPECT_EQ(g.malloc(0), 0u);
  EXPECT_EQ(g.malloc(100000), 0u);
  EXPECT_EQ(g.calloc(10, 10), 0u);
  Stats want = before;
  want.warnings += 3;
  auto [after, bytes_after] = g.snapshot();
  EXPECT_EQ(after, want);
  EXPECT_EQ(bytes_after, bytes);
  EXPECT_EQ(walk_heap(g).problem, "");

  // Room made in the run serves requests again, with no new pages.
  g.free(a);
  uint32_t again = g.malloc(100);
  EXPECT_EQ(g.header_of(again), g.stats().root + 24);
  g.free(big);
  uint32_t big_again = g.malloc(60000);
  EXPECT_NE(big_again, 0u);
  EXPECT_EQ(g.p.pages_allocated(), 16u);
  EXPECT_EQ(walk_heap(g).problem, "");

  // Emptied, the run still holds the largest block it can, with no pages to be had.
  g.free(again);
  g.free(big_again);
  uint32_t whole = g.malloc(65456);
  EXPECT_EQ(g.header_of(whole), g.stats().root + 24);
  EXPECT_EQ(g.p.read32(g.stats().root + kMajUsage), kMinRun);
  EXPECT_EQ(g.stats().warnings, want.warnings);
  EXPECT_EQ(walk_heap(g).problem, "");
}

TEST(HeapExhaustion, FirstRunRefused) {
  Guest g;
  g.p.page_budget = 15;
  EXPECT_EQ(g.malloc(0), 0u);
  Stats want;
  want.warnings = 1;
  EXPECT_EQ(g.stats(), want);
  g.p.page_budget = 16;
  EXPECT_NE(g.malloc(0), 0u);
  EXPECT_EQ(g.p.page_budget, 0u);
  EXPECT_EQ(walk_heap(g).problem, "");
}

// ---------------------------------------------------------------------------------------
// A seeded random model check. A model of the allocator on the host predicts every result
// exactly, given where the kernel put each new run; after every step the guest's heap must
// match the model header for header, every live block must hold what was written into it,
// and the walk of the guest's lists must agree with its statics.

struct Model {
  struct Block {
    uint32_t header, size, req;
  };
  struct Run {
    uint32_t addr, pages, size, usage;
    std::vector<Block> blocks;  // address order
  };
  std::vector<Run> runs;  // list order
  Stats s;
  // Where the kernel put the run the guest asked for after `pred` (0: a new root run);
  // 0 when it refused.
  std::function<uint32_t(uint32_t pred, uint32_t pages)> kernel;

  static uint32_t pages_for(uint32_t size) {
    uint32_t n = size + 48;
    uint32_t pages = (n >> 12) + ((n & 4095) ? 1 : 0);
    return std::max(pages, 16u);
  }
  Run* run_at(uint32_t addr) {
    for (auto& r : runs)
      if (r.addr == addr) return &r;
    return nullptr;
  }
  bool append(uint32_t size) {
    uint32_t pages = pages_for(size);
    uint32_t addr = kernel(runs.empty() ? 0 : runs.back().addr, pages);
    if (!addr) {
      s.warnings++;
      return false;
    }
    runs.push_back(Run{addr, pages, pages * kPage, 24, {}});
    s.allocated += pages * kPage;
    return true;
  }
  uint32_t place(size_t i, uint32_t size, uint32_t req) {
    Run& r = runs[i];
    uint32_t need = size + 24;
    size_t at = 0;
    uint32_t header = 0;
    if (r.blocks.empty() || r.blocks[0].header - (r.addr + 24) >= need) {
      header = r.addr + 24;
    } else {
      for (size_t k = 0; k < r.blocks.size() && !header; ++k) {
        uint32_t from = r.blocks[k].header + 24 + r.blocks[k].size;
        uint32_t to = k + 1 < r.blocks.size() ? r.blocks[k + 1].header : r.addr + r.size;
        if (to - from >= need) {
          header = from;
          at = k + 1;
        }
      }
      if (!header) return 0;
    }
    r.blocks.insert(r.blocks.begin() + at, Block{header, size, req});
    r.usage += need;
    s.inuse += size;
    return result_for(header);
  }
  uint32_t room(uint32_t run) { return run_at(run)->size - run_at(run)->usage; }
  uint32_t malloc(uint32_t req) {
    if (req > 0xFFFFEFB0) return 0;
    uint32_t size = req + 32, need = size + 24;
    if (runs.empty() && !append(size)) return 0;
    size_t i = 0;
    bool started_bet = false;
    uint32_t best = 0;
    if (s.best_bet) {
      best = room(s.best_bet);
      if (best > need) {
        i = size_t(run_at(s.best_bet) - runs.data());
        started_bet = true;
      }
    }
    for (;;) {
      uint32_t diff = runs[i].size - runs[i].usage;
      if (diff > best) {
        s.best_bet = runs[i].addr;
        best = diff;
      }
      if (diff < need) {
        if (i + 1 < runs.size()) {
          ++i;
          continue;
        }
        if (started_bet) {
          i = 0;
          started_bet = false;
          continue;
        }
        if (!append(size)) return 0;
        ++i;
      }
      if (uint32_t p = place(i, size, req)) return p;
      if (i + 1 < runs.size()) {
        ++i;
      } else if (started_bet) {
        i = 0;
        started_bet = false;
      } else {
        if (!append(size)) return 0;
        ++i;
      }
    }
  }
  std::pair<Run*, size_t> find(uint32_t ptr) {
    for (auto& r : runs)
      for (size_t k = 0; k < r.blocks.size(); ++k)
        if (result_for(r.blocks[k].header) == ptr) return {&r, k};
    return {nullptr, 0};
  }
  void free(uint32_t ptr) {
    if (!ptr) {
      s.warnings++;
      return;
    }
    auto [r, k] = find(ptr);
    ASSERT_NE(r, nullptr) << "the model check frees only live blocks";
    s.inuse -= r->blocks[k].size;
    r->usage -= r->blocks[k].size + 24;
    r->blocks.erase(r->blocks.begin() + k);
    // An emptied run stays in the list like any other.
    if (s.best_bet && int32_t(r->size - r->usage) > int32_t(room(s.best_bet))) s.best_bet = r->addr;
  }
  uint32_t calloc(uint32_t nobj, uint32_t size) {
    uint64_t total = uint64_t(nobj) * size;
    return total > 0xFFFFFFFFu ? 0 : malloc(uint32_t(total));
  }
  uint32_t realloc(uint32_t ptr, uint32_t size) {
    if (size == 0) {
      free(ptr);
      return 0;
    }
    if (!ptr) return malloc(size);
    auto [r, k] = find(ptr);
    if (r->blocks[k].req >= size) {
      r->blocks[k].req = size;
      return ptr;
    }
    uint32_t moved = malloc(size);
    if (moved) free(ptr);
    return moved;
  }
  Stats stats() const {
    Stats t = s;
    t.root = runs.empty() ? 0 : runs[0].addr;
    return t;
  }
  std::vector<RunView> view() const {
    std::vector<RunView> v;
    for (auto& r : runs) {
      RunView rv{r.addr, r.pages, r.size, r.usage, {}};
      for (auto& b : r.blocks) rv.blocks.push_back(BlockView{b.header, b.size, b.req, result_for(b.header)});
      v.push_back(rv);
    }
    return v;
  }
};

struct ModelCase {
  uint64_t seed;
  int steps;
  uint32_t page_budget;  // pages the kernel may hand out in all
};
void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << "seed " << c.seed << ", " << c.steps << " steps, " << c.page_budget << " pages";
}

class RandomModel : public testing::TestWithParam<ModelCase> {};

TEST_P(RandomModel, GuestMatchesTheModelAfterEveryStep) {
  const ModelCase mc = GetParam();
  Guest g({}, 50'000'000);
  g.p.page_budget = mc.page_budget;
  std::mt19937_64 rng(mc.seed);
  auto below = [&](uint32_t n) { return uint32_t(rng() % n); };

  Model model;
  uint32_t budget_before = 0;
  std::string kernel_problem;
  model.kernel = [&](uint32_t pred, uint32_t pages) -> uint32_t {
    uint32_t addr = pred ? g.p.read32(pred + kMajNext) : g.stats().root;
    bool should = pages <= budget_before;
    if (bool(addr) != should && kernel_problem.empty())
      kernel_problem = "a run of " + std::to_string(pages) + " pages with " + std::to_string(budget_before) +
                       " pages left was " + (addr ? "made" : "not made");
    if (addr && g.p.read32(addr + kMajPages) != pages && kernel_problem.empty())
      kernel_problem = "new run " + hex(addr) + " has " + std::to_string(g.p.read32(addr + kMajPages)) +
                       " pages, not " + std::to_string(pages);
    return addr;
  };

  struct Live {
    uint32_t ptr;
    uint32_t size;
    sim::Bytes bytes;  // its size bytes and the sentinel after them
  };
  constexpr int kSlots = 40;
  std::vector<std::optional<Live>> slots(kSlots);
  auto pick_size = [&]() -> uint32_t {
    uint32_t r = below(100);
    if (r < 50) return below(65);
    if (r < 80) return below(1025);
    if (r < 95) return below(16385);
    return 60000 + below(10000);  // around and over 64 KiB: runs of 16 and more pages
  };
  auto write_new = [&](uint32_t ptr, uint32_t size, uint32_t keep, const sim::Bytes& old) {
    // The first `keep` bytes are already there; the rest get fresh random bytes.
    sim::Bytes b(size + 1);
    std::copy(old.begin(), old.begin() + keep, b.begin());
    for (uint32_t i = keep; i <= size; ++i) b[i] = uint8_t(rng());
    g.p.write(ptr + keep, sim::Bytes(b.begin() + keep, b.end()));
    return b;
  };

  int realloc_moves = 0, realloc_in_place = 0, refusals = 0, runs_made = 0, into_emptied = 0;
  std::set<uint32_t> runs_seen;
  std::set<uint32_t> emptied;  // runs in the list with no block, before the step
  for (int step = 0; step < mc.steps; ++step) {
    auto& slot = slots[below(kSlots)];
    uint32_t op = below(100);
    std::string what;
    uint32_t got = 0, want = 0;
    budget_before = g.p.page_budget;
    if (op < 2) {
      what = "free(NULL)";
      g.free(0);
      model.free(0);
    } else if (!slot) {
      uint32_t size = pick_size();
      if (op < 60) {
        what = "malloc(" + std::to_string(size) + ")";
        got = g.malloc(size);
        want = model.malloc(size);
      } else if (op < 80) {
        uint32_t nobj = 1 + below(8);
        uint32_t each = size / nobj;
        if (below(20) == 0) {  // a product that overflows
          nobj = 2 + below(7);
          each = 0xFFFFFFFFu / nobj + 1;
        }
        what = "calloc(" + std::to_string(nobj) + ", " + std::to_string(each) + ")";
        got = g.calloc(nobj, each);
        want = model.calloc(nobj, each);
        size = nobj * each;
        if (got && got == want) {
          EXPECT_EQ(g.p.read(got, size), sim::Bytes(size, 0)) << what << " at step " << step;
        }
      } else {
        what = "realloc(NULL, " + std::to_string(size) + ")";
        got = g.realloc(0, size);
        want = model.realloc(0, size);
      }
      if (got) slot = Live{got, size, write_new(got, size, 0, {})};
      else refusals++;
    } else if (op < 50) {
      what = "free(" + hex(slot->ptr) + ")";
      g.free(slot->ptr);
      model.free(slot->ptr);
      slot.reset();
    } else {
      uint32_t size = op < 65 && slot->size ? below(slot->size + 1) : pick_size();
      what = "realloc(" + hex(slot->ptr) + " of " + std::to_string(slot->size) + ", " + std::to_string(size) + ")";
      got = g.realloc(slot->ptr, size);
      want = model.realloc(slot->ptr, size);
      if (size == 0) {
        slot.reset();
      } else if (got) {
        uint32_t keep = std::min(size, slot->size);
        sim::Bytes kept = g.p.read(got, keep);
        EXPECT_EQ(kept, sim::Bytes(slot->bytes.begin(), slot->bytes.begin() + keep))
            << what << " at step " << step << ": the smaller size's bytes kept";
        (got == slot->ptr ? realloc_in_place : realloc_moves)++;
        slot = Live{got, size, write_new(got, size, keep, slot->bytes)};
      } else {
        refusals++;  // the old block stays the slot's
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what + " gave " + hex(got));
    ASSERT_EQ(kernel_problem, "");
    ASSERT_EQ(got, want);
    ASSERT_EQ(got % 16, 0u);
    ASSERT_EQ(g.stats(), model.stats());
    HeapView v = walk_heap(g);
    ASSERT_EQ(v.problem, "");
    ASSERT_EQ(v.runs, model.view());
    for (auto& r : v.runs) runs_made += runs_seen.insert(r.addr).second;
    if (const RunView* r = got ? v.run_holding(got) : nullptr) into_emptied += emptied.count(r->addr) > 0;
    emptied.clear();
    for (auto& r : v.runs)
      if (r.blocks.empty()) emptied.insert(r.addr);

    // Live blocks: contents and sentinels intact, no two overlapping, all of them in the
    // heap and nothing else live there.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (auto& l : slots) {
      if (!l) continue;
      ASSERT_EQ(g.p.read(l->ptr, l->size + 1), l->bytes) << "block " << hex(l->ptr) << " of " << l->size;
      spans.push_back({l->ptr, l->size + 1});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
    size_t blocks = 0;
    for (auto& r : v.runs) blocks += r.blocks.size();
    ASSERT_EQ(blocks, spans.size());
  }
  // The sequence did what it is for.
  EXPECT_GT(realloc_moves, 10);
  EXPECT_GT(realloc_in_place, 10);
  EXPECT_GT(runs_made, 5);
  EXPECT_GT(into_emptied, 10) << "blocks placed into runs that frees had emptied";
  if (mc.page_budget < 1000) EXPECT_GT(refusals, 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomModel,
                         testing::Values(ModelCase{1, 15000, 16384}, ModelCase{2, 15000, 16384},
                                         ModelCase{3, 15000, 16384}, ModelCase{4, 15000, 200},
                                         ModelCase{5, 15000, 1000}),
                         [](const testing::TestParamInfo<ModelCase>& i) {
                           return "seed" + std::to_string(i.param.seed) + "_budget" +
                                  std::to_string(i.param.page_budget);
                         });

// ---------------------------------------------------------------------------------------
// Threads: workers of heap_guest allocating, filling, checking, resizing and freeing under
// tiny random preemption slices.

// As heap_guest fills blocks.
uint8_t worker_pattern(uint32_t tag, uint32_t i) { return uint8_t(tag + i * 7u + (i >> 8)); }

constexpr uint32_t kWorkerSlots = 8;

struct ThreadRun {
  std::vector<uint32_t> failures;  // per worker
  uint64_t instructions = 0;
  Stats stats;
  sim::Bytes heap;              // every byte of every run
  std::vector<uint32_t> table;  // the workers' live blocks, as they left them
  std::string problem;          // first thing found wrong, empty when none
};

// A run is an exact replay of its seed, so its budget, about one and a half times what it
// needs, only has to leave room for changes to the code; a lock never released spends it in
// a few seconds.
ThreadRun run_workers(uint64_t seed, uint32_t workers, uint32_t steps, uint32_t max_size, uint64_t budget,
                      bool anywhere = false) {
  sim::MachineOptions o;
  o.slice_min = 1;
  o.slice_max = 64;
  Guest g(preempted(o, seed, anywhere), budget);
  uint32_t table = g.p.map_scratch(1);
  std::vector<sim::Thread*> threads;
  for (uint32_t w = 0; w < workers; ++w)
    threads.push_back(g.m.start_call(g.p, g.p.symbol("heap_worker"),
                                     {0x9E3779B9u * (w + 1), steps, max_size, table + w * kWorkerSlots * 12}));
  sim::RunResult end = g.m.run();

  ThreadRun r;
  auto fail = [&](const std::string& what) {
    if (r.problem.empty()) r.problem = what;
  };
  if (!g.m.faults().empty()) fail(g.m.faults().front().message());
  for (auto* t : threads) {
    if (!t->call_result)
      fail("a worker did not return; the run ended " +
           std::string(end.end == sim::RunResult::End::budget ? "with the instruction budget spent"
                       : end.end == sim::RunResult::End::idle ? "idle"
                                                              : "otherwise") +
           " after " + std::to_string(end.instructions) + " instructions");
    r.failures.push_back(t->call_result.value_or(~0u));
  }
  r.instructions = g.m.instructions();
  r.stats = g.stats();
  r.heap = g.snapshot().second;
  HeapView v = walk_heap(g);
  fail(v.problem);
  std::map<uint32_t, uint32_t> walked;  // ptr -> req_size
  for (auto& run : v.runs)
    for (auto& b : run.blocks) walked[b.ptr] = b.req_size;
  std::map<uint32_t, uint32_t> held;
  for (uint32_t i = 0; i < workers * kWorkerSlots; ++i) {
    uint32_t ptr = g.p.read32(table + i * 12), size = g.p.read32(table + i * 12 + 4),
             tag = g.p.read32(table + i * 12 + 8);
    r.table.insert(r.table.end(), {ptr, size, tag});
    if (!ptr) continue;
    held[ptr] = size;
    sim::Bytes want(size + 1);
    for (uint32_t k = 0; k < size; ++k) want[k] = worker_pattern(tag, k);
    want[size] = uint8_t(~worker_pattern(tag, size));
    if (g.p.read(ptr, size + 1) != want) fail("block " + hex(ptr) + " of " + std::to_string(size) + " changed");
  }
  if (held != walked) fail("the heap's live blocks are not the ones the workers hold");
  return r;
}

struct ThreadCase {
  uint64_t seed;
  uint32_t workers, steps, max_size;
  uint64_t budget;
  bool anywhere = false;  // preempted at any instruction, not only between blocks
};
void PrintTo(const ThreadCase& c, std::ostream* os) {
  *os << "seed " << c.seed << ", " << c.workers << " workers of " << c.steps << " steps, sizes up to " << c.max_size;
}

class HeapThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(HeapThreads, EveryBlockIntactAndTheHeapConsistent) {
  ThreadCase c = GetParam();
  ThreadRun r = run_workers(c.seed, c.workers, c.steps, c.max_size, c.budget, c.anywhere);
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.failures, std::vector<uint32_t>(c.workers, 0));
  EXPECT_EQ(r.stats.errors + r.stats.warnings + r.stats.overruns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, HeapThreads,
    testing::Values(ThreadCase{11, 4, 1500, 70000, 210'000'000}, ThreadCase{12, 4, 1500, 70000, 210'000'000},
                    ThreadCase{13, 6, 1500, 2048, 70'000'000}, ThreadCase{14, 2, 2000, 70000, 120'000'000},
                    ThreadCase{15, 8, 1000, 300, 41'000'000}, ThreadCase{16, 4, 400, 70000, 56'000'000, true},
                    ThreadCase{17, 6, 300, 300, kTestBudget, true}),
    [](const testing::TestParamInfo<ThreadCase>& i) {
      return "seed" + std::to_string(i.param.seed) + "_" + std::to_string(i.param.workers) + "workers" +
             (i.param.anywhere ? "_anywhere" : "");
    });

TEST(HeapThreadsReplay, SameSeedSameRunOtherSeedOtherRun) {
  NEEDS_EMULATED_MACHINE("replay of a seed");
  ThreadRun a = run_workers(21, 3, 200, 70000, 26'000'000);
  ThreadRun b = run_workers(21, 3, 200, 70000, 26'000'000);
  ThreadRun c = run_workers(22, 3, 200, 70000, 26'000'000);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(c.problem, "");
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.failures, b.failures);
  EXPECT_EQ(a.stats, b.stats);
  EXPECT_EQ(a.table, b.table);
  EXPECT_TRUE(a.heap == b.heap);
  // Another schedule of the same work: the threads really were interleaved differently.
  EXPECT_NE(a.instructions, c.instructions);
  EXPECT_FALSE(a.table == c.table && a.heap == c.heap);
}

}  // namespace
