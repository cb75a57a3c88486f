// The simulated machine: real i386 images run by one of its CPUs (cpu.h), with a stand-in
// kernel (kernel.h) behind Machine and Process.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/elf_image.h"
#include "machine/kernel_abi.h"

namespace sim {

using Bytes = std::vector<uint8_t>;
class AddressSpace;
class Machine;
class Process;
class ProcessCpu;
struct CpuCapabilities;
struct RpcExchange;

// Why a guest process was stopped.
struct Fault {
  int pid = 0;
  int tid = 0;
  std::string what;  // "write to unmapped address 0x0", "division by zero", ...
  uint32_t eip = 0;
  std::string where;                   // eip symbolized, "function+0x1c"
  uint32_t address = 0;                // the address a memory access was refused at
  bool in_block = false;               // eip is the start of the block holding the faulting instruction
  std::vector<std::string> backtrace;  // "#0 0x00401234 in main /src/prog.c:12:5", innermost first
  // What happened where, then the backtrace a line a frame.
  std::string message() const;
};

// Something the machine noticed and reports rather than hides: a handler that returned, a
// release of memory the kernel did not place, a buffer never released, a kernel call misused.
struct Report {
  int pid = 0;
  int tid = 0;
  std::string text;
};

// One kernel call as the kernel saw it: the registers at the trap, and the result registers
// it wrote back (for rpc_call, once the reply was placed).
struct KernelCall {
  int pid = 0;
  int tid = 0;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0;
  uint32_t result_ebx = 0, result_ecx = 0, result_edi = 0;
};

// Registers of a thread at the moment a called function returned.
struct CpuState {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags;
  uint32_t cs, ds, ss, es, fs, gs;
  uint32_t cr0, cr3;
};

enum Reg { EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP, EIP, EFLAGS, kRegs };

// A guest thread.
struct Thread {
  enum class State { ready, running, waiting_reply, blocked, exited };
  enum class Role { main, pthread, handler, call };
  Process* proc = nullptr;
  int tid = 0;
  Role role = Role::main;
  State state = State::ready;
  uint32_t regs[kRegs] = {};
  uint32_t stack = 0;                    // its stack slot, 0 for none
  std::shared_ptr<RpcExchange> serving;  // the request a handler answers
  std::optional<uint32_t> call_result;   // for Role::call: eax at its return
  int cpu_slot = -1;                     // where its CPU holds it while it runs there, -1 for nowhere
  // Where the spin-lock watch last found it spinning: the lock word (0: not spinning), how
  // often that lock had been taken then, and since when it has spun on it.
  uint32_t spin_lock = 0;
  uint64_t spin_takes = 0, spin_since = 0;
  bool lending = false;  // a handler whose reply a native caller holds where it lies
};

// A reply as the caller gets it: its bytes, and what keeps them where they are. A reply lent by
// a guest handler lies in the handler's own memory and the handler waits until the last copy of
// `hold` is gone (from any thread), so its reader copies it once, straight to where it goes.
struct Reply {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> hold;
  static Reply of(Bytes bytes);  // bytes of the caller's own
  Bytes bytes() const { return Bytes(data, data + size); }
};

// One RPC in flight: who asked, whom, what; and where the reply goes.
struct RpcExchange {
  int caller_pid = 0;
  Thread* caller = nullptr;  // a guest thread, or null for a native caller
  std::function<void(const Bytes&)> on_native_reply;
  std::function<void(Reply)> on_lent_reply;  // instead: the reply lent where it lies
  int server_pid = 0;
  std::string name;
  Bytes request;
  // A native server's request where it lies in the caller's memory, which stays as it is while
  // the caller waits for the reply; request holds a copy only once one is asked for.
  const uint8_t* request_in_place = nullptr;
  uint32_t request_size = 0;
  bool answered = false;
  size_t record = SIZE_MAX;  // its KernelCall, when recorded
  uint64_t serial = 0;       // 1 for the first RPC of the machine, 2 for the next...
};

// An RPC that reached a native service. The service answers with reply(), at once or later
// (after calling guests itself).
class Call {
 public:
  Call(Machine& m, std::shared_ptr<RpcExchange> x) : machine_(m), x_(std::move(x)) {}
  int caller_pid() const { return x_->caller_pid; }
  const std::string& name() const { return x_->name; }
  const Bytes& request() const;
  // The request's bytes where they lie, with no copy.
  const uint8_t* request_bytes() const { return x_->request_in_place ? x_->request_in_place : x_->request.data(); }
  uint32_t request_size() const { return x_->request_size; }
  bool answered() const { return x_->answered; }
  void reply(const Bytes& bytes);
  // A reply written where the caller takes it: room for up to size bytes in a guest caller's
  // memory, or null where there is none (a native caller, a full message window), when reply()
  // serves instead. reply_in_room(n) sends its first n bytes, from any thread but through
  // Machine::post's work.
  uint8_t* reply_room(uint32_t size);
  void reply_in_room(uint32_t size);

 private:
  Machine& machine_;
  std::shared_ptr<RpcExchange> x_;
  uint32_t room_ = 0;  // the room's guest address
};

// A host object answering RPCs under a process id.
class NativeService {
 public:
  virtual ~NativeService() = default;
  virtual void on_call(Machine& m, std::shared_ptr<Call> call) = 0;
  // Machine::snapshot() and reset(): keep the service's state, and put it back. A service
  // that cannot refuses the snapshot.
  virtual void save_state() { throw std::logic_error("a native service that keeps no snapshot"); }
  virtual void restore_state() {}
  virtual std::string name() const { return "native service"; }  // as a timeline names it
};

// Sees a run as the kernel does, for a timeline or a profile: told of threads, kernel calls and
// RPCs as they happen, at the machine's instruction count. Nothing it does changes the run.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void thread_began(const Thread&) {}
  virtual void thread_ended(const Thread&) {}
  virtual void kernel_call_began(const Thread&, const KernelCall&) {}
  // The thread is back from its call, or ready to be; told again for a call already over.
  virtual void kernel_call_ended(const Thread&) {}
  virtual void rpc_sent(const RpcExchange&) {}
  // The exchange reached its server: a new handler thread, or a native service (handler null).
  virtual void rpc_delivered(const RpcExchange&, const Thread* /*handler*/) {}
  virtual void rpc_answered(const RpcExchange&) {}  // a reply, or the null one of an RPC nobody serves
  // Every block the CPU runs, with its instructions and the stack pointer at its start (thread
  // t, or null for the start-up stub), from a CPU that records blocks, for processes made once
  // an observer that wants them is there: the others keep their block hook as lean as ever.
  virtual bool wants_blocks() const { return false; }
  virtual void block_ran(const Process&, const Thread*, uint32_t /*address*/, uint32_t /*esp*/,
                         uint64_t /*instructions*/) {}
};

// How long every thread that could run must have spun on locks that nobody took or released
// before the machine calls it a deadlock. A holder that can run is never part of one, so this
// only has to cover a holder that cannot run yet will release (none in this system): ten of
// the default slices, so every spinner has had many turns; over ten times the longest spin
// the soak run and the heap's thread tests show (under 200,000); a fifth of a test's budget.
inline constexpr uint64_t kDeadlockStretch = 2'000'000;
// On the native machine, which counts no instructions: how long the kernel may hear nothing
// while threads run before it looks where they are. A deadlock is called at the second look in
// a row that finds every running thread spinning on a held lock, with no event in between.
inline constexpr double kNativeSpinLook = 0.25;

struct ProcessOptions {
  bool privileged = false;       // privilege level 0 with the kernel's selectors
  uint32_t page_budget = 16384;  // pages that alloc_memory may hand out (64 MiB)
};

// What runs guest code: Unicorn, or the host processor itself in 32-bit compatibility mode with
// one host process per guest process. The native machine counts no instructions and knows no
// seeds, preemption points or ring-0 code: those need the emulated one.
enum class Cpu { emulated, native };

struct MachineOptions {
  Cpu cpu = Cpu::emulated;
  // On the native machine, the real time in seconds one run() may take before the processes
  // still running are stopped (0: no limit).
  double time_limit = 0;
  // On the native machine, whether a waiting side (the kernel, or a guest thread waiting for
  // it) spins a little before it sleeps, where there are two cores or more to spin on. Off,
  // every wait sleeps at once, for figures that set the two apart.
  bool native_spin = true;
  uint64_t instruction_budget = 4'000'000'000ull;
  int64_t slice = 200'000;  // instructions a thread runs before another gets a turn
  // With a seed, every slice is drawn uniformly from [slice_min, slice_max].
  std::optional<uint64_t> seed;
  int64_t slice_min = 1;
  int64_t slice_max = 64;
  // Slices end at any instruction instead of at block boundaries, so that a race inside one
  // basic block can be shown; Unicorn counts every instruction then, about ten times slower.
  bool preempt_anywhere = false;
  bool trace = false;                // every kernel call and RPC message to trace_sink
  bool record_kernel_calls = false;  // keep every KernelCall in kernel_calls()
  // Where every guest process's executed blocks go when the machine ends, one "process PID
  // IMAGE" line and then an "ADDRESS SIZE" line a block (hex address, size in bytes), appended
  // under a lock so that machines of parallel tests can share the file. Empty: the file the
  // environment's ARCVOL_GUEST_BLOCKS names, if any; no recording without either.
  std::string guest_blocks_file;
};

// An edge map the way AFL keeps one: a byte counter per hash of (previous block, this block).
inline constexpr uint32_t kEdgeMapSize = 1u << 16;

struct RunResult {
  enum class End { idle, budget, fault, call_done, deadlock, time_limit } end = End::idle;
  uint64_t instructions = 0;
};

// A debugger's say in the run loop: it sees every process start, may hold a process's threads
// back while the others run, and is asked between slices and when nothing else is ready.
class RunControl {
 public:
  virtual ~RunControl() = default;
  virtual void process_started(Process& p) = 0;
  virtual bool holds(const Thread& t) const = 0;
  virtual void between_slices() = 0;
  // Nothing is ready but held threads, or nothing at all: true to look for ready threads again.
  virtual bool wait_when_idle() = 0;
};

class GuestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Processes. pid 1 is the host itself (the test driver), 2 the VFS server; guests get 3 on.
  Process& load(const std::string& elf_path, ProcessOptions options = {});
  void start(Process& p);  // main thread at the entry point
  Process& spawn(const std::string& elf_path, ProcessOptions options = {});
  void add_native(int pid, NativeService* service);  // not owned
  int add_native(NativeService* service);            // under a fresh pid, returned
  Process* process(int pid);
  bool is_native(int pid) const;
  const NativeService* native(int pid) const;  // null for a guest or an unknown pid

  // Runs until every thread has ended or is blocked for good, or the budget is spent.
  // A faulting process is stopped and recorded in faults(); the others run on.
  RunResult run();

  // Calls a guest function (cdecl, 32-bit arguments) on a new thread of p and runs the machine
  // until it returns; the result is its eax. Throws GuestError when the process faults, the
  // thread ends without returning, or the machine runs out of work or budget first.
  uint32_t call(Process& p, const std::string& symbol, const std::vector<uint32_t>& args = {});
  uint32_t call(Process& p, uint32_t address, const std::vector<uint32_t>& args = {});
  // Starts such a call without running the machine; thread->call_result is set at its return.
  Thread* start_call(Process& p, uint32_t address, const std::vector<uint32_t>& args = {});
  Thread* start_call(Process& p, const std::string& symbol, const std::vector<uint32_t>& args = {});

  // An RPC from a native pid (1, the host, by default) to any process; the reply comes to
  // on_reply from inside the machine. rpc_from_host runs the machine until the reply is there.
  void rpc(int from_pid, int to_pid, const std::string& name, const Bytes& request,
           std::function<void(const Bytes&)> on_reply);
  Bytes rpc_from_host(int to_pid, const std::string& name, const Bytes& request);
  // The same RPC with its reply lent (a null reply is empty): a guest handler's reply stays in
  // its memory, and the handler waits, until the reply's last holder lets go.
  void rpc_lent(int from_pid, int to_pid, const std::string& name, const Bytes& request,
                std::function<void(Reply)> on_reply);

  // Work handed to the machine by other host threads, the one thing they may do to it: each is
  // run on the thread that runs the machine, in order, at its next look between events of a
  // run(), or at the start of the next run(). wait_for_posts() sleeps until there is some.
  void post(std::function<void()> work);
  void wait_for_posts();
  // Lent replies not yet let go of, whose handlers wait.
  size_t replies_lent() const;
  // Work another thread will post: promised on the machine's thread, so that run() waits for it
  // rather than end for want of anything to run; post_promised() is that post.
  void promise_post();
  void post_promised(std::function<void()> work);

  // A recording kernel: sees every kernel call first; when it returns true the machine skips
  // the call and writes back the result registers the interceptor set.
  std::function<bool(KernelCall&)> intercept_kernel_call;

  const std::vector<Fault>& faults() const { return faults_; }
  const std::vector<Report>& reports() const { return reports_; }
  const std::string& serial() const { return serial_; }
  uint64_t instructions() const { return meter_.instructions; }
  const std::vector<KernelCall>& kernel_calls() const { return kernel_calls_; }
  const CpuState& last_return_state() const { return last_return_; }

  // Buffers the kernel placed in live processes and nobody released yet. report_unreleased()
  // adds them to reports(), as the end of a run should, but for those that kept() says a
  // process holds on purpose.
  struct HeldBuffer {
    int pid = 0;  // the process it was placed in
    uint32_t addr = 0, size = 0;
    std::string name;  // the RPC it belongs to
    int peer = 0;      // who sent it
    bool reply = false;
    std::string text() const;
  };
  std::vector<HeldBuffer> held_buffers() const;
  std::vector<Report> unreleased_buffers() const;
  void report_unreleased(const std::function<bool(const HeldBuffer&)>& kept = {});
  // The end of a run's trace: how each native process made its kernel calls, through the gate
  // or trapped. Called while the trace's sink still stands, which a destructor cannot know.
  void trace_kernel_call_counts();

  // Where --trace lines and the debug serial line go as they happen (both optional).
  std::function<void(const std::string&)> trace_sink;
  std::function<void(const std::string&)> serial_sink;
  // describe_message(name, server_pid, is_reply, bytes) gives "field=value ..." for a trace line.
  std::function<std::string(const std::string& name, int server_pid, bool is_reply, const Bytes&)> describe_message;

  // Boot once, run many. snapshot() keeps the whole machine as it is now: guest memory,
  // registers, threads, the kernel's state and every native service's; the machine must be at
  // rest (no thread running or waiting for a reply, no request unanswered). reset() puts all of
  // it back, keeping the engines and the code they translated: pages that differ from the
  // snapshot are copied back, memory mapped since is unmapped, processes made since are gone.
  // The emulated machine's alone, as are the guest blocks and edges recorded.
  void snapshot();
  void reset();
  RunControl* run_control = nullptr;  // not owned

  const MachineOptions& options() const { return options_; }
  // What its CPU can do, to ask before asking for it.
  const CpuCapabilities& capabilities() const;
  // Observers see every run from now on (not owned).
  void observe(RunObserver* o) { observers_.push_back(o); }
  void forget(RunObserver* o) { std::erase(observers_, o); }
  const std::vector<RunObserver*>& observers() const { return observers_; }
  void extend_budget(uint64_t instructions) { options_.instruction_budget += instructions; }

  // The instruction count and the point where the running thread's slice ends, side by side
  // for the block hook.
  struct Meter {
    uint64_t instructions = 0;
    uint64_t deadline = 0;
  };
  struct Kernel;  // what plays the kernel (kernel.h), for the CPUs that run under it

 private:
  friend class Call;
  friend class Process;
  std::unique_ptr<Kernel> kernel_;
  MachineOptions options_;
  std::vector<Fault> faults_;
  std::vector<Report> reports_;
  std::string serial_;
  Meter meter_;
  std::vector<KernelCall> kernel_calls_;
  CpuState last_return_{};
  struct Saved;
  std::shared_ptr<Saved> saved_;  // shared: its type is complete only where it is used
  std::vector<RunObserver*> observers_;
};

// A guest process: its processor, its memory, its threads and its RPC names.
class Process {
 public:
  ~Process();
  int pid() const { return pid_; }
  const ElfImage& image() const { return image_; }
  std::string name() const;  // its image's file name without ".elf"; "process N" without one
  bool alive() const { return alive_; }
  bool ready_for_rpc() const { return marked_init_; }
  uint32_t exit_code() const { return exit_code_; }  // the code of the last exit call
  const std::map<std::string, uint32_t>& rpc_names() const { return handlers_; }
  uint32_t pages_allocated() const { return pages_allocated_; }
  // Its kernel calls so far where its CPU counts them: through the gate, and trapped; else none.
  uint64_t gate_calls() const;
  uint64_t trapped_calls() const;
  uint32_t page_budget = 0;  // alloc_memory pages still allowed

  // Guest memory, by address or by symbol. Access to unmapped memory throws GuestError.
  uint32_t symbol(const std::string& name) const;
  Bytes read(uint32_t addr, uint32_t size) const;
  void write(uint32_t addr, const Bytes& bytes);
  uint32_t read32(uint32_t addr) const;
  uint8_t read8(uint32_t addr) const;
  void write32(uint32_t addr, uint32_t value);
  std::string read_string(uint32_t addr, uint32_t max = 1u << 20) const;
  bool mapped(uint32_t addr, uint32_t size) const;
  uint32_t map_scratch(uint32_t pages);  // fresh writable zeroed pages
  const AddressSpace& memory() const;    // its memory map

  std::vector<Thread*> threads() const;
  Thread* running_thread() const { return loaded_; }  // the thread on the processor, if any
  ProcessCpu& cpu() const { return *cpu_; }

  // Notes every entry into the code at addr (a function's first instruction) in entered().
  void watch(uint32_t addr);
  const std::vector<uint32_t>& entered() const;

  // Counts every control-flow edge this process takes in map (kEdgeMapSize counters, which
  // must outlive the process), hashed as AFL's map is; null stops it.
  void record_edges(uint8_t* map);

  // Hands every compare this process makes (a cmp, not a sub) to sink, with its address and
  // its two operands cut to the width it compares (bits: 8, 16 or 32), so that a fuzzer sees
  // how near an input came to a constant; null stops it. Code already translated is translated
  // afresh, so the compares in it are seen too. The emulated machine's alone.
  using CompareSink = void (*)(uint32_t address, uint32_t a, uint32_t b, uint32_t bits);
  void record_compares(CompareSink sink);

 private:
  friend class Machine;
  friend struct Machine::Kernel;
  struct Memory;
  Process(Machine& m, int pid, ElfImage image);
  Machine& machine_;
  int pid_;
  ElfImage image_;
  std::unique_ptr<Memory> mem_;
  std::unique_ptr<ProcessCpu> cpu_;  // after mem_: it goes first, before the memory it maps
  bool alive_ = true;
  bool started_ = false;
  bool marked_init_ = false;
  uint32_t exit_code_ = 0;
  uint32_t pages_allocated_ = 0;
  // Of an address space new_address_space made (and of the process create_proc made of it):
  // the pid that made it, the only one that may reach it, and its handle. 0 for a loaded one.
  int maker_ = 0;
  uint32_t space_ = 0;
  int next_tid_ = 1;
  std::map<std::string, uint32_t> handlers_;
  std::deque<std::unique_ptr<Thread>> threads_;
  Thread* loaded_ = nullptr;  // the thread running on the processor, where one CPU runs a thread at a time
};

}  // namespace sim
