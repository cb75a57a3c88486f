// The RPC service end to end: guest to guest, guest to native, and native through guest.
#include <gtest/gtest.h>

#include "guest_support.h"
#include "kernel/machine.h"
#include "machine/memory.h"

namespace {

using sim::Bytes;
using sim::Machine;
using sim::MachineOptions;
using sim::Process;

// A server and a client that knows its pid; the server has registered its handlers.
struct Pair {
  // Members are initialised in declaration order, so m has to stay above server and client, whose
  // references come from spawn and load on it.
  TestMachine m;
  Process& server;
  Process& client;
  explicit Pair(MachineOptions o = {})
      : m(o), server(m.spawn(guest_image("rpc_server"))), client(m.load(guest_image("rpc_client"))) {
    // The server has to run before a test makes a call, since that is when it registers its
    // handlers.
    m.run();
    client.write32(client.symbol("server_pid"), uint32_t(server.pid()));
  }
  // Puts a C string into the client's memory and gives its guest address. The + 1 copies the
  // terminating zero as well.
  uint32_t name(const char* n) {
    uint32_t at = client.map_scratch(1);
    client.write(at, Bytes(n, n + strlen(n) + 1));
    return at;
  }
  // Runs the client's own call function, which checks the reply against the bytes it sent: 0 means
  // all matched, a positive result counts the bytes that differ, and -1 means a null reply, hence
  // the signed cast.
  int32_t call(const char* n, uint32_t length) { return int32_t(m.call(client, "call", {name(n), length})); }
};

// Matches part of a report's text, whichever process the report is about.
bool has_report(const Machine& m, const std::string& part) {
  for (const sim::Report& r : m.reports())
    if (r.text.find(part) != std::string::npos) return true;
  return false;
}

class Echo : public testing::TestWithParam<uint32_t> {};

TEST_P(Echo, RequestArrivesIntactAndTheReplyReachesEdi) {
  Pair t(MachineOptions{.record_kernel_calls = true});
  uint32_t length = GetParam();
  ASSERT_EQ(t.call("echo", length), 0) << "bytes changed on the way";
  EXPECT_TRUE(t.m.faults().empty());

  uint32_t reply = t.client.read32(t.client.symbol("last_reply"));
  const sim::KernelCall* call = nullptr;
  // There is no break, so call ends up at the last matching entry, the one whose result belongs to
  // the reply just read.
  for (const sim::KernelCall& k : t.m.kernel_calls())
    if (k.pid == t.client.pid() && k.eax == 15) call = &k;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->result_edi, reply);
  // The reply ends at the last byte of a mapped page, and the next page is unmapped.
  EXPECT_EQ((reply + 4 + length) % sim::kPage, 0u);
  EXPECT_TRUE(t.client.mapped(reply, 4 + length));
  EXPECT_FALSE(t.client.mapped(reply + 4 + length, 1));
  EXPECT_TRUE(t.m.unreleased_buffers().empty());
  EXPECT_TRUE(t.m.reports().empty());
}

// From a reply of 16 KiB on (16380 bytes echoed and its count) the native machine's kernel copies
// it with streamed stores in 64-byte steps from a 16-byte line: the rows below start the caller's
// slot on a line and 15, 7, 4 and 3 bytes before one, and leave 0, 32 and 48 bytes after the
// last step.
INSTANTIATE_TEST_SUITE_P(Sizes, Echo,
                         testing::Values(0, 1, 100, 4092, 4093, 8000, 16379, 16380, 16395, 16443, 65536, 65571, 69999));

TEST(Rpc, AReaderPastTheMessageFaultsOnTheGuardPage) {
  Pair t;
  // This call never completes, so the test keeps the thread that start_call hands back and
  // inspects its state after run().
  sim::Thread* caller = t.m.start_call(t.client, "call", {t.name("overread"), 10});
  t.m.run();
  ASSERT_EQ(t.m.faults().size(), 1u);
  const sim::Fault& f = t.m.faults()[0];
  EXPECT_EQ(f.pid, t.server.pid());
  EXPECT_NE(f.what.find("read of unmapped address"), std::string::npos) << f.what;
  EXPECT_EQ(f.address % sim::kPage, 0u) << "the first byte past the request starts the guard page";
  // rfind with position 0 can only match at the start, so the location must begin with the
  // handler's name.
  EXPECT_EQ(f.where.rfind("overread", 0), 0u) << f.where;
  EXPECT_FALSE(t.server.alive());
  EXPECT_EQ(caller->state, sim::Thread::State::waiting_reply) << "nobody answers a dead server's call";
}

// Echoes every request back, as a partner for a guest that keeps the replies it gets.
struct EchoService : sim::NativeService {
  // Because the reply is the request itself, the length a guest sends also fixes the size of the
  // reply it gets back.
  void on_call(Machine&, std::shared_ptr<sim::Call> call) override { call->reply(call->request()); }
};

// A server holding requests and replies at once, none released, in slots of one and two
// pages, some of the same size one after the other.
struct Holder {
  struct Message {
    uint32_t addr, size;
    uint8_t last;  // its last byte
  };
  TestMachine m;
  EchoService echo;
  Process& server;
  // Each round adds a request and then its reply, so requests sit at even indexes and replies at
  // odd ones.
  std::vector<Message> held;

  Holder() : server(m.spawn(guest_image("rpc_server"))) {
    m.run();
    int echo_pid = m.add_native(&echo);
    // With their length field the requests are 10, 4096, 4097 and 8004 bytes; the replies are 1,
    // 4096, 5000 and 8192. Either way two fit in one page and two need two.
    for (auto [length, reply_length] : {std::pair{6u, 1u}, {4092u, 4096u}, {4093u, 5000u}, {8000u, 8192u}}) {
      Bytes request(4 + length);
      // The length goes in little-endian, lowest byte first: 4092 is 0xFFC and becomes FC 0F 00
      // 00.
      for (uint32_t i = 0; i < 4; ++i) request[i] = uint8_t(length >> (8 * i));
      for (uint32_t i = 0; i < length; ++i) request[4 + i] = uint8_t(i * 3 + 7);
      m.rpc_from_host(server.pid(), "keep", request);
      // held has 0, 2, 4 or 6 entries here, so half its size is the round number, which picks the
      // 4-byte slot of kept that this request went into.
      uint32_t at = server.read32(server.symbol("kept") + 4 * uint32_t(held.size() / 2));
      held.push_back({at, 4 + length, request.back()});
      uint32_t reply = m.call(server, "call_and_keep", {uint32_t(echo_pid), reply_length});
      // The expected last byte is i * 5 + 1 for i = reply_length - 1, cut to eight bits: 1 for the
      // one-byte reply, 252 for the one of 4096.
      held.push_back({reply, reply_length, uint8_t((reply_length - 1) * 5 + 1)});
    }
  }
};

TEST(Rpc, EveryHeldMessageHasItsOwnGuardPage) {
  // A read past a message stops the process, so each message gets a holder of its own.
  const size_t messages = Holder().held.size();
  for (size_t k = 0; k < messages; ++k) {
    Holder h;
    SCOPED_TRACE("message " + std::to_string(k) + " of " + std::to_string(h.held[k].size) + " bytes");
    ASSERT_EQ(h.m.unreleased_buffers().size(), h.held.size()) << "all held at once";
    // Reading the last byte of every message first shows that the addresses and sizes are right,
    // so the fault below is due to going one byte further.
    for (const Holder::Message& msg : h.held)
      ASSERT_EQ(h.m.call(h.server, "peek", {msg.addr + msg.size - 1}), msg.last) << "the message is there";
    uint32_t past = h.held[k].addr + h.held[k].size;
    // A fault inside a called guest function reaches the host as GuestError and is also recorded
    // in faults(), where its address can be checked.
    EXPECT_THROW(h.m.call(h.server, "peek", {past}), sim::GuestError);
    ASSERT_EQ(h.m.faults().size(), 1u) << "the byte past the message is mapped";
    const sim::Fault& f = h.m.faults()[0];
    EXPECT_EQ(f.pid, h.server.pid());
    EXPECT_NE(f.what.find("read of unmapped address"), std::string::npos) << f.what;
    EXPECT_EQ(f.address, past);
  }
}

TEST(Rpc, AnUnreleasedRequestIsReported) {
  Pair t;
  t.call("keep", 20);
  std::vector<sim::Report> left = t.m.unreleased_buffers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, t.server.pid());
  EXPECT_NE(left[0].text.find("request \"keep\""), std::string::npos) << left[0].text;
  // The list above was only returned to the test; after this call the same finding is looked for
  // among the machine's reports.
  t.m.report_unreleased();
  EXPECT_TRUE(has_report(t.m, "never released"));
}

TEST(Rpc, AHandlerThatReturnsIsReported) {
  Pair t;
  t.call("just_return", 0);
  EXPECT_TRUE(has_report(t.m, "handler for \"just_return\" returned"));
  EXPECT_TRUE(t.m.faults().empty());
}

TEST(Rpc, AHandlerThatEndsWithoutAnsweringIsReported) {
  Pair t;
  // The caller stays in waiting_reply for good, so there is a thread state to check here and no
  // result.
  sim::Thread* caller = t.m.start_call(t.client, "call", {t.name("no_answer"), 0});
  t.m.run();
  EXPECT_TRUE(has_report(t.m, "handler for \"no_answer\" ended without rpc_return"));
  EXPECT_EQ(caller->state, sim::Thread::State::waiting_reply);
}

TEST(Rpc, ReleasingMemoryTheKernelDidNotPlaceIsReported) {
  Pair t;
  t.call("release_own", 0);
  EXPECT_TRUE(has_report(t.m, "memory the kernel did not place"));
  EXPECT_TRUE(t.m.unreleased_buffers().empty()) << "the request itself was released";
}

// A reply the caller's memory has no slot for (here the client took the place of its first
// slot with memory of its own) comes back null with a report; the caller goes on.
TEST(Rpc, AReplyWithNoRoomInTheCallerIsNullAndReported) {
  Pair t;
  t.m.call(t.client, "alloc_memory_virt", {1, sim::layout::kMessageBase});
  ASSERT_TRUE(t.client.memory().readable(sim::layout::kMessageBase, 1)) << "the page is the client's";
  EXPECT_EQ(t.call("echo", 3000), -1);
  EXPECT_TRUE(has_report(t.m, "no room for the reply to \"echo\"")) << "reported";
  EXPECT_TRUE(t.m.faults().empty());
}

TEST(Rpc, ACallNobodyServesReturnsNull) {
  Pair t;
  EXPECT_EQ(t.call("no_such_name", 4), -1);
  EXPECT_TRUE(has_report(t.m, "has no handler \"no_such_name\""));
}

TEST(Rpc, ARequestRunningOffMappedMemoryStopsTheCallerNotTheHost) {
  // The first size runs past the end of the mapping. The second wraps a 32-bit sum: a buffer at
  // 0x1000 would end at 0xFF0, below its own start, so a check of the end address alone would let
  // it through.
  for (uint32_t size : {0x10000u, 0xFFFFFFF0u}) {
    Pair t;
    EXPECT_THROW(t.m.call(t.client, "call_claiming", {size}), sim::GuestError) << size;
    ASSERT_EQ(t.m.faults().size(), 1u);
    EXPECT_EQ(t.m.faults()[0].pid, t.client.pid());
    EXPECT_NE(t.m.faults()[0].what.find("rpc_call given a buffer"), std::string::npos) << t.m.faults()[0].what;
    EXPECT_TRUE(t.server.alive());
  }
}

// Clients on several threads, handlers running at once, everything preempted every few
// instructions: every reply is the caller's own, and nothing is left behind.
TEST(Rpc, ConcurrentCallsUnderTinySlicesKeepTheirReplies) {
  for (auto [seed, anywhere] : {std::pair{1, false}, {2, false}, {3, false}, {4, true}}) {
    Pair t(preempted(MachineOptions{.slice_min = 1, .slice_max = 64}, seed, anywhere));
    std::vector<sim::Thread*> clients;
    // The second argument comes to 137, 174, 211 and 248, so each thread differs from the others
    // in that as well as in its tag, and a reply given to the wrong thread shows up in
    // call_result.
    for (uint32_t tag = 1; tag <= 4; ++tag)
      clients.push_back(t.m.start_call(t.client, "echo_loop", {25, 100 + tag * 37, tag}));
    t.m.run();
    for (sim::Thread* c : clients) EXPECT_EQ(c->call_result, 0u) << "seed " << seed;
    EXPECT_TRUE(t.m.faults().empty());
    EXPECT_TRUE(t.m.reports().empty());
    EXPECT_TRUE(t.m.unreleased_buffers().empty());
    // Handler threads must be gone once they end, which leaves at most one thread in the server.
    EXPECT_LE(t.server.threads().size(), 1u);
  }
}

TEST(Rpc, RoundTripsStayFlat) {
  Pair t;
  t.m.call(t.client, "call_many", {2000});
  EXPECT_TRUE(t.m.unreleased_buffers().empty());
  EXPECT_TRUE(t.m.faults().empty());
  EXPECT_LE(t.server.threads().size(), 1u) << "ended handler threads are not kept";
}

// A native service that records what it is sent and answers from a script, or forwards to a
// guest and answers with what the guest said, like the VFS stand-in does.
struct Recorder : sim::NativeService {
  std::vector<std::pair<std::string, Bytes>> seen;
  Bytes answer;
  // 0 means answer from the script; any other value is the pid of the guest to forward to.
  int forward_to = 0;
  std::shared_ptr<sim::Call> held;
  void on_call(Machine& m, std::shared_ptr<sim::Call> call) override {
    seen.emplace_back(call->name(), call->request());
    if (!forward_to) return call->reply(answer);
    // The reply arrives after on_call has returned, so the lambda holds its own shared_ptr to keep
    // the call alive until then. The 7 is the pid the tests register this service under.
    m.rpc(7, forward_to, "echo", call->request(), [call](const Bytes& reply) { call->reply(reply); });
  }
};

TEST(Native, ServesGuestCallsAndRecordsThem) {
  TestMachine m;
  Recorder native;
  // A well-formed reply, length 4 and then four bytes, each chosen to differ from what the client
  // sent, so the client's count comes to 4.
  native.answer = {4, 0, 0, 0, 9, 8, 7, 6};
  m.add_native(7, &native);
  Process& client = m.load(guest_image("rpc_client"));
  client.write32(client.symbol("server_pid"), 7);
  EXPECT_EQ(m.call(client, "call", {client.symbol("main") /* any readable name */, 4}), 4u)
      << "four bytes differ from the client's pattern";
  ASSERT_EQ(native.seen.size(), 1u);
  // Eight bytes are the 4-byte length and the four bytes it announces; the first is the low byte
  // of that length.
  EXPECT_EQ(native.seen[0].second.size(), 8u);
  EXPECT_EQ(native.seen[0].second[0], 4);
  EXPECT_TRUE(m.unreleased_buffers().empty());
}

TEST(Native, ForwardsToAGuestAndGoesOnWhenItsReplyArrives) {
  TestMachine m;
  Process& server = m.spawn(guest_image("rpc_server"));
  // The server must have registered echo before the native forwards the client's request to it.
  m.run();
  Recorder vfs;
  vfs.forward_to = server.pid();
  m.add_native(7, &vfs);
  Process& client = m.load(guest_image("rpc_client"));
  client.write32(client.symbol("server_pid"), 7);
  EXPECT_EQ(m.call(client, "call", {client.symbol("main"), 300}), 0u) << "the echo came back through the native";
  EXPECT_EQ(vfs.seen.size(), 1u);
  EXPECT_TRUE(m.unreleased_buffers().empty());
}

TEST(Native, TheHostCallsAGuestServer) {
  TestMachine m;
  Process& server = m.spawn(guest_image("rpc_server"));
  m.run();
  // Written by hand in the layout the guests use: a little-endian length of 3, then three bytes.
  // The echo returns the length field too, so the reply equals the whole request.
  Bytes request = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(m.rpc_from_host(server.pid(), "echo", request), request);
  EXPECT_TRUE(m.unreleased_buffers().empty());
}

TEST(Trace, NamesProcessThreadCallAndMessage) {
  std::vector<std::string> lines;
  TestMachine m(MachineOptions{.trace = true});
  // The sink has to be in place before the server starts, or the line for rpc_register_func would
  // be missed.
  m.trace_sink = [&](const std::string& l) { lines.push_back(l); };
  m.describe_message = [](const std::string& name, int, bool reply, const Bytes& b) {
    return name + (reply ? " reply" : " request") + " first=" + std::to_string(b.empty() ? -1 : b[0]);
  };
  Process& server = m.spawn(guest_image("rpc_server"));
  m.run();
  // The message is five bytes and begins with its length, so the description shows first=1, not
  // 42. The trace names the host's call as coming from p1.
  m.rpc_from_host(server.pid(), "echo", {1, 0, 0, 0, 42});
  auto has = [&](const std::string& part) {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("rpc_register_func("));
  EXPECT_TRUE(has("rpc(" + std::to_string(server.pid()) + ", \"echo\") request 5 bytes: echo request first=1"));
  EXPECT_TRUE(has("[p" + std::to_string(server.pid()) + " t2] rpc_return(\"echo\") reply 5 bytes: echo reply first=1"));
  EXPECT_TRUE(has("rpc_deallocate_buf("));
  EXPECT_TRUE(has("[p" + std::to_string(server.pid()) + " t2] handler \"echo\" starts for p1"));
  EXPECT_TRUE(has("[p" + std::to_string(server.pid()) + " t2] thread ends"));
}

}  // namespace
