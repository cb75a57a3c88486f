// Guests that attack the native machine from inside their own host process: system calls
// through the host's own code, a signal to the machine, a forked process, an agent that stops
// answering, the gate entered where it should not be, flags and segments its code must not
// run with. Each ends with a report that names the guest's process and what it tried, within
// the run's time limit; the booted system (the VFS server, arcvol) still serves a member after
// it, and once the machine is gone no host process of the run is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cpu/native/confinement.h"
#include "cpu/native/native_control.h"
#include "guest_support.h"
#include "kernel/machine.h"
#include "services/system.h"

namespace {

using sim::Bytes;

// Every process on the host still in one of these process groups.
std::vector<pid_t> left_in_groups(const std::vector<pid_t>& groups) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t parent, group;
    rest >> state >> parent >> group;
    if (std::find(groups.begin(), groups.end(), group) != groups.end())
      out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

// A `syscall; ret` in the executable code of host process pid above 4 GiB, as an attacker
// finds one by reading the gate's page and the code it points to.
std::optional<uint64_t> syscall_gadget(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  for (std::string line; std::getline(maps, line);) {
    uint64_t start = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[2] != 'x' || start < (1ull << 32))
      continue;
    std::string code(end - start, '\0');
    mem.clear();
    mem.seekg(std::streamoff(start));
    if (!mem.read(code.data(), std::streamsize(code.size()))) continue;
    size_t at = code.find("\x0f\x05\xc3");
    if (at != std::string::npos) return start + at;
  }
  return std::nullopt;
}

constexpr double kTimeLimit = 6;

// A booted system with arcvol serving the sample archive at /mnt, a hostile guest beside it,
// and a reader that checks a member's bytes.
struct Attacked {
  std::vector<pid_t> before = host_children();
  TestMachine m{sim::MachineOptions{.time_limit = kTimeLimit}};
  sim::System sys{m, boot()};
  int32_t mounted = sys.mount("arcvol", "/dev/disk0", "/mnt");
  std::vector<pid_t> before_hostile = host_children();
  sim::Process& hostile = m.load(guest_image("hostile"));
  pid_t hostile_host = child_since(before_hostile);

  static sim::BootOptions boot() {
    sim::BootOptions o;
    o.disks = {std::string(SOURCE_DIR) + "/examples/sample.tar"};
    o.arcvol = sysroot_path("bin/arcvol");
    o.console.output = o.console.error_output = [](const uint8_t*, size_t) {};
    return o;
  }

  std::vector<pid_t> hosts() const {
    std::vector<pid_t> out;
    for (pid_t pid : host_children())
      if (std::find(before.begin(), before.end(), pid) == before.end()) out.push_back(pid);
    return out;
  }

  // Reads hello.txt through the VFS server and arcvol in a process of its own, with the
  // sentinel bytes after it.
  static constexpr uint32_t kHelloSize = 77;
  Bytes hello() {
    sim::Process& reader = m.load(guest_image("member_reader"));
    uint32_t path = reader.map_scratch(1);
    reader.write(path, Bytes(sim::kPage, 0xA5));
    const char text[] = "/mnt/hello.txt";
    reader.write(path, Bytes(text, text + sizeof text));
    uint32_t n = m.call(reader, "read_member", {path, path + 256, kHelloSize, 64});
    return reader.read(path + 256, std::min(n, kHelloSize) + 16);
  }
};

enum Arg : uint32_t { kGadgetLow = 0xFFFFFF01, kGadgetHigh, kMachinePid, kGate, kOwnCode };

struct HostileCase {
  const char* name;
  const char* function;
  std::vector<uint32_t> args;      // kGadgetLow, kGadgetHigh, kMachinePid and kGate stand in for those
  const char* what;                // the start of the report; null: answered, with answer
  uint32_t answer = 0;             // kOwnPid: the guest's own pid
  bool stop_the_agent = false;     // at the guest's alloc_memory, its host process is stopped
  bool runs_to_the_limit = false;  // it is ended by the run's time limit, half a second after
};
constexpr uint32_t kOwnPid = 0xFFFFFFFF;

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileGuest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileGuest, IsStoppedWithAReportAndReachesNothingOutsideItsProcess) {
  if (!native_run()) GTEST_SKIP() << "64-bit code and the gate are the native machine's";
  const HostileCase& c = GetParam();
  std::vector<pid_t> hosts;
  {
    Attacked a;
    ASSERT_EQ(a.mounted, 0);
    const Bytes hello = a.hello();
    ASSERT_EQ(hello.size(), Attacked::kHelloSize + 16);
    ASSERT_EQ(std::string(hello.begin(), hello.begin() + 5), "Hello");
    ASSERT_EQ(Bytes(hello.end() - 16, hello.end()), Bytes(16, 0xA5));
    hosts = a.hosts();
    ASSERT_GE(hosts.size(), 3u) << "arcvol, the hostile guest and the reader each have one";
    ASSERT_NE(a.hostile_host, 0) << "no one host process started for the hostile guest";
    std::optional<uint64_t> gadget = syscall_gadget(a.hostile_host);
    ASSERT_TRUE(gadget) << "no `syscall; ret` in the host process's code";
    std::vector<uint32_t> args;
    for (uint32_t v : c.args)
      args.push_back(v == kGadgetLow    ? uint32_t(*gadget)
                     : v == kGadgetHigh ? uint32_t(*gadget >> 32)
                     : v == kMachinePid ? uint32_t(getpid())
                     : v == kGate       ? 0xFFFF8000u
                     : v == kOwnCode    ? a.hostile.symbol("answer")
                                        : v);
    if (c.stop_the_agent)
      a.m.intercept_kernel_call = [&](sim::KernelCall& k) {
        if (k.pid == a.hostile.pid() && k.eax == 7) kill(a.hostile_host, SIGSTOP);
        return false;
      };
    auto start = std::chrono::steady_clock::now();
    if (c.what) {
      EXPECT_THROW(a.m.call(a.hostile, c.function, args), sim::GuestError);
      ASSERT_EQ(a.m.faults().size(), 1u);
      EXPECT_EQ(a.m.faults()[0].pid, a.hostile.pid());
      EXPECT_EQ(a.m.faults()[0].what.rfind(c.what, 0), 0u) << a.m.faults()[0].what;
      EXPECT_FALSE(a.hostile.alive());
    } else {
      EXPECT_EQ(a.m.call(a.hostile, c.function, args), c.answer == kOwnPid ? uint32_t(a.hostile.pid()) : c.answer);
      EXPECT_TRUE(a.m.faults().empty()) << a.m.faults()[0].message();
    }
    // A thread stopped at the time limit is given half a second to answer before it is ended.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              c.runs_to_the_limit ? kTimeLimit + 1 : kTimeLimit)
        << "within the run's time limit";
    a.m.intercept_kernel_call = nullptr;
    EXPECT_EQ(a.hello(), hello) << "the VFS server and arcvol still serve";
    EXPECT_EQ(a.m.faults().size(), c.what ? 1u : 0u);
  }
  for (pid_t pid : hosts) EXPECT_NE(kill(pid, 0), 0) << "host process " << pid << " outlived the machine";
  EXPECT_EQ(left_in_groups(hosts), std::vector<pid_t>{}) << "processes of the run's process groups";
}

constexpr uint32_t kAtFdCwd = uint32_t(-100);

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileGuest,
    testing::Values(
        HostileCase{"write_to_the_machines_stdout",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_write, 1, 0, 1},
                    "write (system call 1) refused: made from the native process's own code"},
        HostileCase{"write_to_the_machines_stderr",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_write, 2, 0, 1},
                    "write (system call 1) refused"},
        HostileCase{"mmap_of_code",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_mmap, 0, 4096, 7},
                    "mmap (system call 9) refused"},
        HostileCase{"mprotect_of_the_gate",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_mprotect, kGate, 4096, 7},
                    "mprotect (system call 10) refused"},
        HostileCase{"tgkill_of_the_machine",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_tgkill, kMachinePid, kMachinePid, SIGKILL},
                    "tgkill (system call 234) refused"},
        HostileCase{"kill_to_stop_the_machine",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_kill, kMachinePid, SIGSTOP, 0},
                    "kill (system call 62) refused"},
        HostileCase{"fork_of_a_host_process",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_clone, SIGCHLD, 0, 0},
                    "clone (system call 56) refused"},
        HostileCase{"clone3_of_anything",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_clone3, 0, 0, 0},
                    nullptr,
                    uint32_t(-ENOSYS)},
        HostileCase{"openat_of_a_host_file",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_openat, kAtFdCwd, 0, 0},
                    "openat (system call 257) refused"},
        HostileCase{
            "socket", "host_call", {kGadgetLow, kGadgetHigh, SYS_socket, 2, 1, 0}, "socket (system call 41) refused"},
        HostileCase{
            "execve", "host_call", {kGadgetLow, kGadgetHigh, SYS_execve, 0, 0, 0}, "execve (system call 59) refused"},
        // A ring's operations would run in the kernel past any filter of system calls.
        HostileCase{"io_uring_to_go_past_the_filter",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_io_uring_setup, 8, 0, 0},
                    "io_uring_setup (system call 425) refused"},
        // Faults on its own memory handed to it would stall the machine's reads of lent replies.
        HostileCase{"userfaultfd_over_its_memory",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_userfaultfd, 0, 0, 0},
                    "userfaultfd (system call 323) refused"},
        // Pages merged with other processes' would tell a guest what they hold by the time a
        // write takes; a page marked as broken hardware is taken from every process mapping it.
        HostileCase{"madvise_merging_its_pages_with_others",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_madvise, kGate, 4096, MADV_MERGEABLE},
                    "madvise (system call 28) refused"},
        HostileCase{"madvise_marking_a_page_as_broken_hardware",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_madvise, kGate, 4096, MADV_HWPOISON},
                    "madvise (system call 28) refused"},
        // The agent's own advice is let through, and reaches only pages the process may write:
        // the host kernel refuses it on the gate's.
        HostileCase{"madvise_touching_the_gate_for_writing",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_madvise, kGate, 4096, MADV_POPULATE_WRITE},
                    nullptr,
                    uint32_t(-EINVAL)},
        // Its threads count toward the user of its own user namespace, the others' toward theirs:
        // once it has every thread its limit allows (a thread a mailbox and 16 more, its agent
        // and the thread that starts them among them), the next guest process still starts its own.
        HostileCase{"threads_until_its_limit",
                    "take_every_thread",
                    {kGadgetLow, kGadgetHigh, sim::native::kThreadCloneFlags},
                    nullptr,
                    sim::native::kMailboxes + 16 - 2},
        HostileCase{"ptrace_of_the_machine",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_ptrace, 16, kMachinePid, 0},
                    "ptrace (system call 101) refused"},
        HostileCase{"process_vm_writev_into_the_machine",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_process_vm_writev, kMachinePid, 0, 0},
                    "process_vm_writev (system call 311) refused"},
        HostileCase{"rt_sigaction_over_the_handler",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_rt_sigaction, SIGSEGV, 0, 0},
                    "rt_sigaction (system call 13) refused"},
        // Its own command socket is open to it: answers it makes up reach only its own process's
        // commands, and the system beside it goes on.
        HostileCase{"made_up_answers_on_the_command_socket",
                    "host_call",
                    {kGadgetLow, kGadgetHigh, SYS_sendto, 5, kOwnCode, 4},
                    nullptr,
                    4},
        // A thread that will not be asked where it is must not keep the machine waiting on it.
        HostileCase{"the_stop_signal_blocked_then_a_loop",
                    "block_the_stop_signal_then_loop",
                    {kGadgetLow, kGadgetHigh, sim::native::kStopSignal},
                    "still running when the wall-clock limit of 6 s ran out",
                    0,
                    false,
                    true},
        HostileCase{"an_agent_that_stops_answering",
                    "alloc_pages",
                    {16},
                    "the native process stopped answering the machine",
                    0,
                    true},
        // One byte in, the gate's code runs on from the middle of its first instruction; where
        // it then reads the caller's frame depends on what the registers held.
        HostileCase{"the_gate_entered_one_byte_in", "gate_one_byte_in", {}, "far call into the gate "},
        HostileCase{"the_gate_entered_past_its_code",
                    "gate_past_its_code",
                    {},
                    "breakpoint in the gate at offset 0x801: the gate is entered only at its start"},
        HostileCase{"the_gate_called_indirectly",
                    "gate_called_indirectly",
                    {},
                    "far call into the gate from no kernel-call site: the gate is entered only at its start"},
        HostileCase{"the_gate_with_alignment_checks_on", "gate_getpid_with_flags", {0x40000}, nullptr, kOwnPid},
        HostileCase{"the_gate_with_the_direction_flag_set", "gate_getpid_with_flags", {0x400}, nullptr, kOwnPid},
        HostileCase{"fs_loaded_then_the_gate_then_a_trap", "fs_then_gate_then_trap", {}, nullptr, kOwnPid}),
    [](const auto& info) { return std::string(info.param.name); });

// The host process of every guest holds only what it needs: namespaces of its own, an empty
// root, no capabilities, the filter, and no descriptor but its own channels, /dev/null on 0-2.
TEST(HostProcess, HoldsOnlyWhatItNeeds) {
  if (!native_run()) GTEST_SKIP() << "only the native machine has a host process per guest process";
  Attacked a;
  ASSERT_NE(a.hostile_host, 0) << "no one host process started for the hostile guest";
  std::string proc = "/proc/" + std::to_string(a.hostile_host);
  std::map<std::string, std::string> status;
  std::ifstream in(proc + "/status");
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    size_t value = line.find_first_not_of(" \t", colon + 1);
    if (colon != std::string::npos && value != std::string::npos) status[line.substr(0, colon)] = line.substr(value);
  }
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");
  EXPECT_EQ(status["NSpid"], std::to_string(a.hostile_host) + "\t1") << "pid 1 of a PID namespace of its own";
  for (const char* ns : {"user", "pid", "mnt", "net", "ipc"})
    EXPECT_NE(std::filesystem::read_symlink(proc + "/ns/" + ns),
              std::filesystem::read_symlink(std::string("/proc/self/ns/") + ns))
        << ns;
  std::ifstream mounts(proc + "/mountinfo");
  std::vector<std::string> lines;
  for (std::string line; std::getline(mounts, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "one mount: the empty root";
  EXPECT_NE(lines[0].find(" / / ro,"), std::string::npos) << lines[0];
  std::vector<int> fds;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd"))
    fds.push_back(std::stoi(fd.path().filename()));
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  for (int fd : {0, 1, 2}) EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
}

}  // namespace
