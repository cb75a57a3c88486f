// The order of a process's engine mappings. Unicorn 2.0.1 doubles the cost of every guest store
// to a page that shares a 4 MiB chunk of its internal RAM offsets with a page holding code, so
// no writable mapping may share one with an executable mapping; and the engine must hold no
// mapping the memory map does not know of, or that order would mean nothing.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "guest_support.h"
#include "machine.h"
#include "memory.h"

namespace {

using sim::Bytes;
using sim::Process;

// The engine's rule, as measured: each mapping starts on the first 256 KiB boundary of its
// RAM offsets after the end of the one mapped before it.
std::string chunks_shared_with_code(const sim::AddressSpace& mem) {
  std::map<uint64_t, std::pair<std::string, std::string>> chunk;  // code, stores mapped there
  uint64_t end = 0;
  for (const sim::Mapping& m : mem.mappings()) {
    uint64_t offset = (end + sim::kRamBlockAlign - 1) / sim::kRamBlockAlign * sim::kRamBlockAlign;
    end = offset + m.size;
    bool code = m.perms & UC_PROT_EXEC, stores = !code && (m.perms & UC_PROT_WRITE);
    if (!code && !stores) continue;
    char at[24];
    snprintf(at, sizeof at, "@%#llx", static_cast<unsigned long long>(m.address));
    for (uint64_t c = offset / sim::kCodeChunk; c <= (end - 1) / sim::kCodeChunk; ++c)
      (code ? chunk[c].first : chunk[c].second) += " " + m.kind + at;
  }
  std::string shared;
  for (auto& [c, kinds] : chunk)
    if (!kinds.first.empty() && !kinds.second.empty())
      shared += "chunk " + std::to_string(c) + ": code" + kinds.first + "; stores" + kinds.second + "\n";
  return shared;
}

void expect_stores_apart_from_code(const Process& p) {
  SCOPED_TRACE("process " + std::to_string(p.pid()));
  const sim::AddressSpace& mem = p.memory();
  EXPECT_EQ(chunks_shared_with_code(mem), "");

  // The engine's regions are exactly the mappings, and the guest sees only the regions.
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(uc_mem_regions(mem.engine(), &regions, &count), UC_ERR_OK);
  std::set<std::tuple<uint64_t, uint64_t, uint32_t>> engine, ours;
  for (uint32_t i = 0; i < count; ++i) engine.insert({regions[i].begin, regions[i].end + 1, regions[i].perms});
  free(regions);
  size_t spacers = 0;
  for (const sim::Mapping& m : mem.mappings()) {
    ours.insert({m.address, m.address + m.size, m.perms});
    if (m.kind == "spacer") {
      ++spacers;
      EXPECT_GE(m.address, 1ull << 32) << "a spacer within reach of an i386 address";
      continue;
    }
    const sim::Region* r = mem.find(uint32_t(m.address));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, m.size);
    if (m.kind == "image") EXPECT_FALSE((m.perms & UC_PROT_WRITE) && (m.perms & UC_PROT_EXEC)) << "data on a code page";
  }
  EXPECT_EQ(engine, ours);
  EXPECT_EQ(ours.size(), mem.mappings().size());
  EXPECT_EQ(mem.regions().size() + spacers, mem.mappings().size());
}

// Processes with every kind of mapping, in the orders real runs make them: heap runs small
// and larger than a chunk, stacks of threads alive at once, request and reply slots of two
// sizes, scratch and physical windows, and pages copied in by another process (writable and
// executable) between them.
TEST(MemoryMap, NoStoreLandsInAChunkWithCode) {
  TestMachine m;
  Process& server = m.spawn(guest_image("rpc_server"));
  Process& client = m.load(guest_image("rpc_client"));
  Process& heapy = m.load(guest_image("kcalls"));
  Process& sender = m.load(guest_image("kcalls"));
  m.run();
  client.write32(client.symbol("server_pid"), uint32_t(server.pid()));
  uint32_t echo = client.map_scratch(1);
  client.write(echo, Bytes{'e', 'c', 'h', 'o', 0});
  for (uint32_t length : {8u, 3000u, 5000u, 8000u}) EXPECT_EQ(m.call(client, "call", {echo, length}), 0u);

  uint32_t source = sender.map_scratch(2);
  sender.write(source, Bytes(300, 0x5A));
  EXPECT_NE(m.call(heapy, "alloc_memory", {16}), 0u);
  for (uint32_t i = 0; i < 3; ++i) m.start_call(heapy, "getpid");
  m.run();
  m.call(sender, "copy_data", {uint32_t(heapy.pid()), source, 300, 0x40000000});
  ASSERT_EQ(heapy.read(0x40000000, 300), Bytes(300, 0x5A));
  EXPECT_NE(m.call(heapy, "alloc_memory", {1100}), 0u);
  EXPECT_NE(m.call(heapy, "map_phys", {0, 2}), 0u);
  heapy.map_scratch(3);
  m.call(sender, "copy_data", {uint32_t(heapy.pid()), source, 300, 0x40100000});
  EXPECT_NE(m.call(heapy, "alloc_memory", {1}), 0u);
  EXPECT_NE(m.call(heapy, "put_data", {uint32_t(heapy.pid()), 0x40000000, 300}), 0u);

  EXPECT_TRUE(m.faults().empty());
  for (const Process* p : {&server, &client, &heapy, &sender}) expect_stores_apart_from_code(*p);
}

}  // namespace
