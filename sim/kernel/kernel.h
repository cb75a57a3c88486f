// Inside the machine: the stand-in kernel that Machine and Process front, over one CPU
// (cpu.h) that it knows only by its interface. kernel.cc holds its processes and threads,
// kernel_calls.cc the kernel-call table and the RPC service, spin_locks.cc the spin-lock watch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu.h"
#include "machine.h"
#include "machine/memory.h"

namespace sim {

struct Process::Memory : AddressSpace {
  using AddressSpace::AddressSpace;
};

inline constexpr uint32_t kMaxName = 256;         // longest RPC name, terminator included
inline constexpr uint32_t kMaxSerial = 1u << 16;  // longest serial_print text
// Address spaces one process may make in its life. Each is an engine, or on the native machine
// a host process with its descriptors, that nothing gives back while the machine runs:
// create_proc makes a process of a space without freeing anything, so a space counts whether
// or not it became a process. A loader needs one per program it starts.
inline constexpr uint32_t kMaxSpaces = 16;

std::string hex(uint32_t v);
const char* exception_name(uint32_t vector);

struct Machine::Kernel {
  Machine& m;
  std::map<int, std::unique_ptr<Process>> procs;
  std::map<int, NativeService*> natives;
  std::map<uint32_t, std::unique_ptr<Process>> spaces;  // new_address_space handles
  uint32_t next_space = 1;
  std::deque<Thread*> ready;
  std::mt19937_64 rng;
  int next_pid = 3;
  bool stop_loop = false;  // the awaited call returned
  Thread* awaited = nullptr;
  bool budget_spent = false;
  std::vector<uint8_t> phys;  // physical memory that map_phys makes visible
  uint64_t rpcs_sent = 0;
  std::unique_ptr<GuestCpu> cpu;
  CpuCapabilities can;  // the CPU's, asked once

  // Machine::post. A CPU runs run_posted() between its events, and wakes for post_fd (an
  // eventfd, readable while work waits) where it sleeps on descriptors.
  std::mutex posted_mu;
  std::condition_variable posted_cv;
  std::vector<std::function<void()>> posted;
  std::atomic<bool> work_posted{false};
  int post_fd = -1;
  size_t lent = 0;      // replies lent and not given back
  size_t promised = 0;  // posts promised and not yet run
  bool run_posted();    // true when there was work

  explicit Kernel(Machine& machine);
  ~Kernel();

  // What a CPU reaches of the machine and its processes.
  const MachineOptions& options() const { return m.options_; }
  Machine::Meter& meter() { return m.meter_; }
  std::vector<Fault>& faults() { return m.faults_; }
  static AddressSpace& memory(Process& p) { return *p.mem_; }
  // p's processor, and its memory mapped through it.
  static AddressSpace& give(Process& p, std::unique_ptr<ProcessCpu> cpu) {
    p.cpu_ = std::move(cpu);
    p.mem_ = std::make_unique<Process::Memory>(*p.cpu_);
    return *p.mem_;
  }
  static Thread*& loaded(Process& p) { return p.loaded_; }
  static std::deque<std::unique_ptr<Thread>>& threads(Process& p) { return p.threads_; }

  // A process's __pthread_spin_lock_helper, and what its return has seen: each lock word taken
  // through it, how often, and by whom last.
  struct LockHelper {
    struct Taken {
      uint64_t takes = 0;
      int tid = 0;
      uint32_t from[3] = {};  // return addresses at the take, innermost first
    };
    Process* p = nullptr;
    uint32_t start = 0, ret = 0;  // a thread in [start, ret) spins; at ret it has the lock
    std::unordered_map<uint32_t, Taken> taken;
    uint64_t takes_of(uint32_t lock) const {
      auto it = taken.find(lock);
      return it == taken.end() ? 0 : it->second.takes;
    }
  };
  std::map<const Process*, std::unique_ptr<LockHelper>> lock_helpers;
  bool deadlocked = false;  // the last run ended in a spin-lock deadlock

  void trace(const Process& p, const Thread* t, const std::string& line);
  void trace_native(int pid, const std::string& line);
  std::string describe(const std::string& name, int server, bool reply, const Bytes& b);
  void report(const Process& p, const Thread* t, const std::string& text);
  template <typename F>
  void notify(F&& tell) {
    for (RunObserver* o : m.observers_) tell(*o);
  }

  // Processes and threads (kernel.cc).
  std::unique_ptr<Process> make_process(int pid, ElfImage image, ProcessOptions options);
  Process* process(int pid);
  Thread* new_thread(Process& p, Thread::Role role, uint32_t eip, const std::vector<uint32_t>& args,
                     uint32_t return_to);
  void make_ready(Thread* t);
  void end_thread(Thread* t);
  void kill(Process& p, Thread* t, const std::string& what, uint32_t eip, uint32_t address = 0);
  bool guest_string(const Process& p, uint32_t addr, uint32_t max, std::string& out);
  bool guest_bytes(const Process& p, uint32_t addr, uint32_t size, Bytes& out);
  static void let_go_of(const uint8_t* bytes, uint32_t size);

  // Scheduling, and the events a CPU brings to the kernel: a return to one of the kernel's
  // return addresses (the thread's registers in t->regs), a kernel call (take_call).
  RunResult run() { return cpu->run(); }
  Thread* take_ready();
  bool returned_to_kernel(Process& p, Thread* t, uint32_t eip);
  void call_returned(Process& p, Thread* t);
  int64_t next_slice();  // instructions, where the CPU counts them

  // Guest blocks, as the CPU records them, written at the end (guest_blocks.cc).
  std::map<std::pair<int, std::string>, std::map<uint32_t, uint32_t>> executed_blocks;  // by pid and image
  std::string guest_blocks_file;  // where they go at the end, when recorded
  void write_guest_blocks();

  // Spin-lock deadlocks (spin_locks.cc). A CPU that watches tells lock_taken of every run of
  // the helper's return, and asks spun_for_good at the end of every slice (t's registers
  // saved); one that does not looks at its threads itself and asks spins.
  void watch_spin_locks(Process& p);
  void lock_taken(Process& p, uint32_t esp, uint32_t ebp);
  bool spun_for_good(Process& p, Thread& t);
  bool spins(const Thread& t, uint32_t& lock) const;
  bool still_spinning(const Thread& u) const;
  void report_deadlock(const std::vector<Thread*>& spinners, const std::string& stretch);
  std::string place(const LockHelper& h, const uint32_t (&from)[3]) const;

  // Kernel calls (kernel_calls.cc). What a call does to the calling thread afterwards:
  enum class After { resume, switch_away, stop };
  After take_call(Process& p, Thread& t);
  After serve(Process& p, Thread& t, KernelCall& c, size_t record);
  void block(Process& p, Thread& t, Thread::State s);
  std::string call_text(const Process& p, const char* name, const KernelCall& c);
  After bad_pointer(Process& p, Thread& t, const char* call, uint32_t addr);
  After alloc_memory(Process& p, Thread& t, KernelCall& c);
  After map_phys(Process& p, KernelCall& c);
  After new_address_space(Process& p, Thread& t, KernelCall& c);
  Process* made_space(const Process& p, uint32_t handle);
  After copy_data(Process& p, Thread& t, KernelCall& c);
  After create_proc(Process& p, Thread& t, KernelCall& c);

  // The RPC service (kernel_calls.cc).
  After rpc_call(Process& p, Thread& t, KernelCall& c, size_t record);
  void send_from_host(const std::shared_ptr<RpcExchange>& x, int from_pid, int to_pid, const std::string& name,
                      const Bytes& request);
  void deliver(const std::shared_ptr<RpcExchange>& x);
  After rpc_return(Process& p, Thread& t, KernelCall& c);
  void answer(RpcExchange& x, const Bytes* reply);
  uint8_t* place_reply(RpcExchange& x, uint32_t size, uint32_t& at);
  void answer_from(RpcExchange& x, const uint8_t* bytes, uint32_t size);
  void answer_in_place(RpcExchange& x, uint32_t at);
  void lend(RpcExchange& x, Process& p, Thread& t, const uint8_t* bytes, uint32_t size);
};

}  // namespace sim
