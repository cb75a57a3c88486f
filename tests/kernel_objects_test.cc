// The kernel CPU support objects, run as real i386 code at privilege level 0 in the
// simulated machine, each linked into a small test kernel of its own (tests/guest/kernel):
// vmbridge with recording fakes of the kernel's paging routines, gdtflush and cr3load with
// assembly probes that snapshot the processor around the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "guest_support.h"
#include "kernel/machine.h"

namespace {

// Checks small kernel objects from outside: a test plants inputs in guest memory, calls an entry
// or probe by symbol, then compares the words the guest left behind with what it expects. For
// vmbridge those words are a log of paging calls, compared as a whole, so a missing, extra or
// reordered call fails. For gdtflush and cr3load they are register and selector snapshots, whose
// starting state is checked before the result. The machine's last return state gives a second view
// that does not pass through guest memory. The last suite runs no guest code and compares the
// symbol tables of the object files.
constexpr uint32_t kPage = 4096;

sim::Process& load_kernel(sim::Machine& m, const std::string& name) {
  return m.load(guest_image("kernel/" + name), sim::ProcessOptions{.privileged = true});
}

// Reads count consecutive little words of four bytes starting at the symbol. The symbol's size is
// not checked here, so count has to match what the guest lays out there.
std::vector<uint32_t> read_words(const sim::Process& p, const std::string& symbol, uint32_t count) {
  std::vector<uint32_t> words(count);
  uint32_t at = p.symbol(symbol);
  for (uint32_t i = 0; i < count; ++i) words[i] = p.read32(at + 4 * i);
  return words;
}

// ---- vmbridge ------------------------------------------------------------------------------

// The routine numbers and record layout of tests/guest/kernel/paging_fakes.h.
enum Routine : uint32_t { kVirtToPhys = 1, kLoadAddressSpace = 2, kFindFreePages = 3, kMapPages = 4 };
// One record is the routine number, the cr3 value and five arguments, 1 + 1 + 5 words.
constexpr uint32_t kRecordWords = 7;
constexpr uint32_t kRecordsMax = 16;

// Equality covers all five arguments, so for a routine that takes fewer, the record must hold
// zeros in the rest to match an expected call.
struct PagingCall {
  uint32_t routine = 0;
  uint32_t cr3 = 0;  // the address space current while it ran
  std::array<uint32_t, 5> args{};
  bool operator==(const PagingCall&) const = default;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages. A number
// outside the table prints as "?", so a garbled record cannot index past the names.
void PrintTo(const PagingCall& c, std::ostream* os) {
  static const char* const names[] = {"?", "virt_to_phys", "load_address_space", "find_free_pages", "map_pages"};
  *os << (c.routine < 5 ? names[c.routine] : "?") << std::hex << "(0x" << c.args[0];
  for (int i = 1; i < 5; ++i) *os << ", 0x" << c.args[i];
  *os << ") with cr3 0x" << c.cr3 << std::dec;
}

// A short argument list is filled up with zeros: {c.data} becomes c.data followed by four zeros.
PagingCall call_of(Routine r, uint32_t cr3, std::array<uint32_t, 5> args) { return PagingCall{r, cr3, args}; }

std::vector<PagingCall> recorded_calls(const sim::Process& p) {
  uint32_t count = p.read32(p.symbol("paging_call_count"));
  // This check does not stop the function, so the loop below limits the count itself and stays
  // inside the words that were read.
  EXPECT_LE(count, kRecordsMax) << "more paging calls than the fakes can record";
  // The whole table of 16 * 7 = 112 words is read whatever the count; the loop then takes only the
  // records in use.
  std::vector<uint32_t> words = read_words(p, "paging_calls", kRecordsMax * kRecordWords);
  std::vector<PagingCall> calls;
  for (uint32_t i = 0; i < std::min(count, kRecordsMax); ++i) {
    const uint32_t* w = &words[i * kRecordWords];
    calls.push_back(PagingCall{w[0], w[1], {w[2], w[3], w[4], w[5], w[6]}});
  }
  return calls;
}

// The two directories differ so that the cr3 in each record tells which address space was current.
// The physical and virtual bases below have their low 12 bits clear, so a page offset can be
// joined to them with OR.
constexpr uint32_t kCallerCr3 = 0x0011a000;
constexpr uint32_t kTargetCr3 = 0x0022b000;
constexpr uint32_t kPhysBase = 0x00345000;  // where the fake virt_to_phys puts the buffer's first page
constexpr uint32_t kVirtBase = 0x40000000;  // where copy_data is asked to map it
constexpr uint32_t kFreePage = 0x5a5a5;     // the fake find_free_pages' answer

struct BufferCase {
  const char* name;
  uint32_t data;
  uint32_t size;
  uint32_t pages;  // what map_pages and find_free_pages must be asked for
};

// Each page count is the larger of size / 4096 + 1 and the pages that offset + size bytes touch.
// For data 0x00402800 and size 6145 the first gives 2, but 2048 + 6145 = 8193 bytes reach into a
// third page, so 3 is expected. For an aligned 4096 bytes the first rule wins and gives 2.
const BufferCase kBuffers[] = {
    // Page-aligned buffers: size / 4096 + 1.
    {"aligned_empty", 0x00402000, 0, 1},
    {"aligned_one_byte", 0x00402000, 1, 1},
    {"aligned_4095", 0x00402000, 4095, 1},
    {"aligned_4096", 0x00402000, 4096, 2},
    {"aligned_8191", 0x00402000, 8191, 2},
    {"aligned_two_pages", 0x00402000, 8192, 3},
    {"aligned_whole_space", 0x00000000, 0xffffffff, 0x100000},
    // Buffers that start inside their page and end inside the pages that count covers.
    {"offset_empty", 0x00402fff, 0, 1},
    {"offset_ends_at_boundary", 0x00402001, 4095, 1},
    {"last_byte_of_page", 0x00402fff, 1, 1},
    {"half_page_in_one_page_out", 0x00402800, 4096, 2},
    {"offset_tail_ends_at_boundary", 0x00402800, 6144, 2},
    {"last_byte_then_two_pages", 0x00402fff, 8192, 3},
    {"offset_ends_at_top_of_space", 0xffffe800, 0x17ff, 2},
    // Buffers whose tail reaches one page past size / 4096 + 1: one more page, or bytes
    // would go unmapped.
    {"two_bytes_across_boundary", 0x00402fff, 2, 2},
    {"offset_tail_one_past_boundary", 0x00402800, 6145, 3},
    {"last_byte_then_two_pages_and_one", 0x00402fff, 8194, 4},
};

void PrintTo(const BufferCase& c, std::ostream* os) {
  *os << c.name << std::hex << " (data 0x" << c.data << ", size 0x" << c.size << std::dec << ")";
}

enum class Entry { copy_data, put_data };

void PrintTo(Entry e, std::ostream* os) { *os << (e == Entry::copy_data ? "vmbridge_copy_data" : "vmbridge_put_data"); }

// Runs every buffer through both entry points, each time in a fresh machine. The machine must stay
// declared before the process, whose initializer uses it.
class VmbridgeTest : public ::testing::TestWithParam<std::tuple<Entry, BufferCase>> {
 protected:
  TestMachine m;
  sim::Process& p = load_kernel(m, "vmbridge_kernel");
};

TEST_P(VmbridgeTest, CallsThePagingRoutinesInOrderAndRestoresTheCallersSpace) {
  auto [entry, c] = GetParam();
  uint32_t offset = c.data & (kPage - 1);
  // The fake returns a physical address with the buffer's own page offset, as a real translation
  // would: 0x00402fff gives 0x00345fff.
  uint32_t phys = kPhysBase | offset;
  uint32_t virt_addr = kVirtBase | offset;
  p.write32(p.symbol("fake_phys_result"), phys);
  p.write32(p.symbol("fake_free_page"), kFreePage);

  std::vector<PagingCall> expected;
  // The translation must come before the switch, while the caller's directory is current, because
  // the buffer's address belongs to the caller's space.
  expected.push_back(call_of(kVirtToPhys, kCallerCr3, {c.data}));
  expected.push_back(call_of(kLoadAddressSpace, kCallerCr3, {kTargetCr3}));
  if (entry == Entry::copy_data) {
    m.call(p, "run_copy_data", {kCallerCr3, kTargetCr3, c.data, c.size, virt_addr});
  } else {
    uint32_t result = m.call(p, "run_put_data", {kCallerCr3, kTargetCr3, c.data, c.size});
    EXPECT_EQ(result, kFreePage << 12);
    expected.push_back(call_of(kFindFreePages, kTargetCr3, {c.pages}));
    // For put_data the mapping starts at the found page itself, 0x5a5a5000, without the buffer's
    // offset, while the physical argument keeps it.
    virt_addr = kFreePage << 12;
  }
  expected.push_back(call_of(kMapPages, kTargetCr3, {virt_addr, phys, c.pages, 1, 1}));
  // A load is recorded under the space it leaves, so the restoring call carries the target's cr3
  // and has the caller's as its argument.
  expected.push_back(call_of(kLoadAddressSpace, kTargetCr3, {kCallerCr3}));

  std::vector<PagingCall> calls = recorded_calls(p);
  EXPECT_EQ(calls, expected);
  // Checks coverage independently of the table's page counts. The sums are made in 64 bits because
  // 0x100000 pages of 4096 bytes are 2^32, which would wrap to 0 in 32.
  for (const PagingCall& call : calls)
    if (call.routine == kMapPages)
      EXPECT_GE(uint64_t(call.args[2]) * kPage, uint64_t(offset) + c.size) << "bytes left unmapped";
  EXPECT_EQ(p.read32(p.symbol("cr3_after_call")), kCallerCr3);
  EXPECT_EQ(m.last_return_state().cr3, kCallerCr3);
}

INSTANTIATE_TEST_SUITE_P(kernel, VmbridgeTest,
                         ::testing::Combine(::testing::Values(Entry::copy_data, Entry::put_data),
                                            ::testing::ValuesIn(kBuffers)),
                         [](const auto& info) {
                           // The prefix keeps test names unique, since each buffer name occurs
                           // once per entry point.
                           return std::string(std::get<0>(info.param) == Entry::copy_data ? "copy_" : "put_") +
                                  std::get<1>(info.param).name;
                         });

class VmbridgePutResultTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  TestMachine m;
  sim::Process& p = load_kernel(m, "vmbridge_kernel");
};

// The result is the found page number shifted left by 12, whatever the buffer's own offset.
TEST_P(VmbridgePutResultTest, ReturnsThePageAlignedAddressOfTheFreeRun) {
  uint32_t page = GetParam();
  p.write32(p.symbol("fake_free_page"), page);
  p.write32(p.symbol("fake_phys_result"), kPhysBase | 0x123);
  // Offset 0x123 plus 100 bytes is 391, well within one page, so the mapping below expects a count
  // of 1.
  uint32_t result = m.call(p, "run_put_data", {kCallerCr3, kTargetCr3, 0x00402123, 100});
  EXPECT_EQ(result, page << 12);
  std::vector<PagingCall> calls = recorded_calls(p);
  // Has to stop the test on failure, because the next check indexes the list. Index 3 is
  // map_pages, after the translation, the switch and the search.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], call_of(kMapPages, kTargetCr3, {page << 12, kPhysBase | 0x123, 1, 1, 1}));
}

// 0xfffff is the highest page number whose address, 0xfffff000, still fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(kernel, VmbridgePutResultTest, ::testing::Values(0x1u, 0x400u, 0x12345u, 0xfffffu));

// ---- gdtflush ------------------------------------------------------------------------------

// Words of a snapshot (tests/guest/kernel/regs_snapshot.inc).
enum Snap { kEdi, kEsi, kEbp, kEsp, kEbx, kEdx, kEcx, kEax, kEflags, kSnapWords };
// Indexed by Snap, so both must keep the same order. From edi to eax it is the order in which
// PUSHA leaves the registers in memory.
const char* const kSnapNames[kSnapWords] = {"edi", "esi", "ebp", "esp", "ebx", "edx", "ecx", "eax", "eflags"};

struct SelectorCase {
  const char* name;
  uint32_t code;  // CS before the call
  uint32_t data;  // DS, SS, ES, FS and GS before the call
};

// 0x28, 0x30 and 0x38 are further flat privilege-0 segments of the probe's own table.
const SelectorCase kSelectorCases[] = {
    {"from_other_code_and_data", 0x28, 0x30},
    {"from_third_data_segment", 0x28, 0x38},
    {"code_already_kernel", 0x08, 0x30},
    {"data_already_kernel", 0x28, 0x10},
};

void PrintTo(const SelectorCase& c, std::ostream* os) { *os << c.name; }

class GdtflushTest : public ::testing::TestWithParam<SelectorCase> {
 protected:
  TestMachine m;
  sim::Process& p = load_kernel(m, "gdtflush_kernel");
};

TEST_P(GdtflushTest, ReloadsEverySegmentRegisterAndReturnsToTheCaller) {
  const SelectorCase& c = GetParam();
  m.call(p, "gdtflush_probe", {c.code, c.data});

  // CS, DS, SS, ES, FS, GS.
  std::vector<uint32_t> before = read_words(p, "gdt_probe_sel_before", 6);
  // Without this precondition a probe that never loaded the other selectors could pass with the
  // kernel's already in place.
  ASSERT_EQ(before, (std::vector<uint32_t>{c.code, c.data, c.data, c.data, c.data, c.data}))
      << "the probe did not reach its starting selectors";
  EXPECT_EQ(read_words(p, "gdt_probe_sel_after", 6), (std::vector<uint32_t>{0x08, 0x10, 0x10, 0x10, 0x10, 0x10}));
  EXPECT_EQ(p.read32(p.symbol("gdt_probe_resumed")), 1u) << "the instruction after the call ran not once";

  std::vector<uint32_t> regs_before = read_words(p, "gdt_probe_before", kSnapWords);
  std::vector<uint32_t> regs_after = read_words(p, "gdt_probe_after", kSnapWords);
  // Only the stack pointer and the registers a callee preserves under the i386 C convention are
  // compared; eax, ecx, edx and the flags may change.
  for (Snap r : {kEsp, kEbx, kEsi, kEdi, kEbp}) EXPECT_EQ(regs_after[r], regs_before[r]) << kSnapNames[r];

  const sim::CpuState& s = m.last_return_state();
  EXPECT_EQ(s.cs, 0x08u);
  for (uint32_t sel : {s.ds, s.ss, s.es, s.fs, s.gs}) EXPECT_EQ(sel, 0x10u);
}

INSTANTIATE_TEST_SUITE_P(kernel, GdtflushTest, ::testing::ValuesIn(kSelectorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- cr3load -------------------------------------------------------------------------------

struct Cr3Case {
  const char* name;
  bool use_current;  // pass the value just read from CR3 instead of value
  uint32_t value;
};

const Cr3Case kCr3Cases[] = {
    {"value_just_read", true, 0},
    {"low_page", false, 0x00001000},
    {"middle", false, 0x12345000},
    {"top_page", false, 0xfffff000},
    {"with_cache_control_bits", false, 0x0009c018},
};

void PrintTo(const Cr3Case& c, std::ostream* os) { *os << c.name; }

class Cr3loadTest : public ::testing::TestWithParam<Cr3Case> {
 protected:
  TestMachine m;
  sim::Process& p = load_kernel(m, "cr3load_kernel");
};

TEST_P(Cr3loadTest, WritesItsArgumentIntoCr3AndNothingElse) {
  const Cr3Case& c = GetParam();
  // A current directory of its own first, so that "just read" is not the machine's start value.
  m.call(p, "load_page_directory", {0x00777000});
  // Confirms that the setup call took effect, since the value_just_read case depends on this
  // directory being current.
  ASSERT_EQ(m.last_return_state().cr3, 0x00777000u);

  m.call(p, "cr3load_probe", {c.use_current ? 1u : 0u, c.value});
  // The argument is read back from the guest because with use_current the probe picks it at run
  // time, and c.value is then unused.
  uint32_t arg = p.read32(p.symbol("cr3_probe_arg"));
  EXPECT_EQ(arg, c.use_current ? p.read32(p.symbol("cr3_probe_cr3_before")) : c.value);
  EXPECT_EQ(p.read32(p.symbol("cr3_probe_cr3_after")), arg);
  EXPECT_EQ(m.last_return_state().cr3, arg);

  std::vector<uint32_t> before = read_words(p, "cr3_probe_before", kSnapWords);
  std::vector<uint32_t> after = read_words(p, "cr3_probe_after", kSnapWords);
  // Shows that the snapshot holds the seeded pattern, so that equal snapshots mean preserved
  // registers and not two untouched, equal buffers.
  ASSERT_EQ(before[kEax], 0xa1a1a1a1u) << "the probe did not seed its registers";
  // Stricter than the gdtflush test: eax, ecx, edx and the flags must survive as well.
  for (int r = 0; r < kSnapWords; ++r) EXPECT_EQ(after[r], before[r]) << kSnapNames[r];
}

INSTANTIATE_TEST_SUITE_P(kernel, Cr3loadTest, ::testing::ValuesIn(kCr3Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- symbols of the staged objects ---------------------------------------------------------

struct ObjectCase {
  const char* name;
  const char* path;                 // within the sysroot
  std::set<std::string> defined;    // global definitions
  std::set<std::string> undefined;  // what the kernel must provide
};

const ObjectCase kObjects[] = {
    {"vmbridge",
     "kernel/vmbridge.o",
     {"vmbridge_copy_data", "vmbridge_put_data"},
     {"find_free_pages", "load_address_space", "map_pages", "virt_to_phys"}},
    {"gdtflush", "kernel/gdtflush.o", {"gdtflush"}, {}},
    {"cr3load", "kernel/cr3load.o", {"load_page_directory"}, {}},
};

void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.path; }

class StagedObjectTest : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(StagedObjectTest, DefinesExactlyItsEntryPointsAndNeedsOnlyThePagingRoutines) {
  const ObjectCase& c = GetParam();
  // Error output is merged into the text so that a failing command shows its reason in the
  // assertion message.
  std::string cmd = "llvm-nm -P '" + sysroot_path(c.path) + "' 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  // A line longer than the buffer arrives in pieces, which join up again in text, so its size sets
  // no limit on symbol names.
  char buf[512];
  while (fgets(buf, sizeof buf, out)) text += buf;
  ASSERT_EQ(pclose(out), 0) << cmd << ":\n" << text;

  // -P: "name type [value size]" a line.
  std::set<std::string> defined, undefined;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then moves past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    std::string name = line.substr(0, space);
    char type = line[space + 1];
    // U, w and v mark undefined symbols, the last two weak ones, and are tested before the
    // capitals, which mark global definitions. So "map_pages U" counts as needed and "gdtflush T"
    // as defined, while other lower-case types, such as t for local code, are ignored.
    if (type == 'U' || type == 'w' || type == 'v') undefined.insert(name);
    else if (std::isupper(static_cast<unsigned char>(type))) defined.insert(name);
  }
  EXPECT_EQ(defined, c.defined) << text;
  EXPECT_EQ(undefined, c.undefined) << text;
}

INSTANTIATE_TEST_SUITE_P(kernel, StagedObjectTest, ::testing::ValuesIn(kObjects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
