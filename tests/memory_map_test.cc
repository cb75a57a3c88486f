// A process's engine mappings against its memory map: the engine holds exactly the regions the
// map knows of, each mapped once, and no image page is both written and run.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "cpu/emulated/emulated_cpu.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/memory.h"

namespace {

using sim::Bytes;
using sim::Process;

void expect_engine_holds_the_regions(const Process& p) {
  SCOPED_TRACE("process " + std::to_string(p.pid()));
  const sim::AddressSpace& mem = p.memory();
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(uc_mem_regions(sim::EmulatedCpu::of(const_cast<Process&>(p)).engine(), &regions, &count), UC_ERR_OK);
  std::set<std::tuple<uint64_t, uint64_t, uint32_t>> engine, ours;
  for (uint32_t i = 0; i < count; ++i) engine.insert({regions[i].begin, regions[i].end + 1, regions[i].perms});
  free(regions);
  for (const sim::Mapping& m : mem.mappings()) {
    ours.insert({m.address, m.address + m.size, m.perms});
    const sim::Region* r = mem.find(uint32_t(m.address));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, m.size);
    if (m.kind == "image") EXPECT_FALSE((m.perms & UC_PROT_WRITE) && (m.perms & UC_PROT_EXEC)) << "data on a code page";
  }
  EXPECT_EQ(engine, ours);
  EXPECT_EQ(ours.size(), mem.mappings().size());
  EXPECT_EQ(mem.regions().size(), mem.mappings().size());
}

// A process made the way a loader makes one: its maker, the last process made so far, copies
// its own image into an address space it made and starts it there with create_proc. Its
// functions are at the maker's symbols.
struct Copy {
  Process& p;
  uint32_t space;
};

Copy started_copy(TestMachine& m, Process& maker) {
  uint32_t space = m.call(maker, "new_address_space");
  uint32_t low = UINT32_MAX, high = 0;
  for (const sim::Segment& s : maker.image().segments()) {
    low = std::min(low, s.vaddr & ~(sim::kPage - 1));
    high = std::max(high, s.vaddr + s.memsz);
  }
  Bytes image(high - low, 0);
  for (const sim::Segment& s : maker.image().segments())
    std::copy(s.bytes.begin(), s.bytes.end(), image.begin() + (s.vaddr - low));
  uint32_t source = maker.map_scratch(uint32_t(image.size() + sim::kPage - 1) / sim::kPage);
  maker.write(source, image);
  m.call(maker, "copy_data", {space, source, uint32_t(image.size()), low});
  m.call(maker, "create_proc", {maker.symbol("getpid"), space, 0, 0});
  Process* made = m.process(maker.pid() + 1);
  if (!made) throw sim::GuestError("create_proc made no process");
  return {*made, space};
}

// Processes with every kind of mapping, in the orders real runs make them: heap runs of a page
// and of megabytes, stacks of threads alive at once, request and reply slots of two
// sizes, scratch and physical windows, and pages copied in by another process (writable and
// executable) between them.
TEST(MemoryMap, TheEngineHoldsExactlyTheRegions) {
  TestMachine m;
  Process& server = m.spawn(guest_image("rpc_server"));
  Process& client = m.load(guest_image("rpc_client"));
  Process& sender = m.load(guest_image("kcalls"));
  auto started = started_copy(m, sender);
  Process& heapy = started.p;
  uint32_t space = started.space;
  auto call = [&](const char* fn, const std::vector<uint32_t>& args = {}) {
    return m.call(heapy, sender.symbol(fn), args);
  };
  m.run();
  client.write32(client.symbol("server_pid"), uint32_t(server.pid()));
  uint32_t echo = client.map_scratch(1);
  client.write(echo, Bytes{'e', 'c', 'h', 'o', 0});
  for (uint32_t length : {8u, 3000u, 5000u, 8000u}) EXPECT_EQ(m.call(client, "call", {echo, length}), 0u);

  uint32_t source = sender.map_scratch(2);
  sender.write(source, Bytes(300, 0x5A));
  EXPECT_NE(call("alloc_memory", {16}), 0u);
  for (uint32_t i = 0; i < 3; ++i) m.start_call(heapy, sender.symbol("getpid"));
  m.run();
  m.call(sender, "copy_data", {space, source, 300, 0x40000000});
  ASSERT_EQ(heapy.read(0x40000000, 300), Bytes(300, 0x5A));
  EXPECT_NE(call("alloc_memory", {1100}), 0u);
  EXPECT_NE(call("map_phys", {0, 2}), 0u);
  heapy.map_scratch(3);
  m.call(sender, "copy_data", {space, source, 300, 0x40100000});
  EXPECT_NE(call("alloc_memory", {1}), 0u);
  uint32_t put = m.call(sender, "put_data", {space, source, 300});
  ASSERT_NE(put, 0u);
  EXPECT_EQ(heapy.read(put, 300), Bytes(300, 0x5A));

  EXPECT_TRUE(m.faults().empty());
  EXPECT_TRUE(m.reports().empty());
  for (const Process* p : {&server, &client, &heapy, &sender}) expect_engine_holds_the_regions(*p);
}

}  // namespace
