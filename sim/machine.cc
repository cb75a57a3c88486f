/*
 * Runs 32-bit x86 guest processes under an emulated kernel, one Unicorn engine to a process.
 * Machine loads ELF images and starts threads; Kernel::run() takes threads from one ready queue
 * and runs each in its process's engine until its slice ends or it blocks, faults or returns.
 * Hooks lead back into the kernel: on_block() counts instructions against a deadline, and
 * on_interrupt() goes through kernel_call() to serve(). An RPC travels as a shared RpcExchange
 * through deliver() to a handler thread or a native service, and answer() wakes the caller. Before
 * another thread enters an engine, the last one's registers must be saved.
 */
#include "machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "memory.h"

namespace sim {

struct Process::Memory : AddressSpace {
  using AddressSpace::AddressSpace;
};

namespace {

// The order must follow the indexes EAX to EFLAGS used with Thread::regs, since save_regs() and
// load_regs() pair entry i here with regs[i]. An entry out of place would load one register with
// another's value.
constexpr int kRegIds[kRegs] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                                UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
constexpr uint32_t kBootstrapTrap = 0xFFFFFFFF;   // EAX of the start-up stub's only kernel call
constexpr uint32_t kMaxName = 256;
constexpr uint32_t kMaxSerial = 1u << 16;
// Must stay a power of two, because on_block() finds its slot with a mask of size - 1 instead of a
// division.
constexpr size_t kBlockCacheSize = 4096;   // entries of Process::block_counts_

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

uint32_t reg(uc_engine* uc, int id) {
  uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void save_regs(uc_engine* uc, Thread& t) {
  void* vals[kRegs];
  for (int i = 0; i < kRegs; ++i) vals[i] = &t.regs[i];
  uc_reg_read_batch(uc, const_cast<int*>(kRegIds), vals, kRegs);
}

// Loads a thread's registers into its engine. EIP only inside a hook, where writing it sends
// the engine there; outside one, uc_emu_start sets it.
void load_regs(uc_engine* uc, const Thread& t, bool with_eip) {
  int ids[kRegs];
  void* vals[kRegs];
  int n = 0;
  for (int i = 0; i < kRegs; ++i)
    if (with_eip || i != EIP) {
      ids[n] = kRegIds[i];
      vals[n++] = const_cast<uint32_t*>(&t.regs[i]);
    }
  uc_reg_write_batch(uc, ids, vals, n);
}

// The descriptor table every address space carries: kernel code and data, user code and
// data, all flat. The accessed bits are set so that loading a selector never writes here.
constexpr uint64_t kGdt[] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull, 0x00CFFB000000FFFFull,
                             0x00CFF3000000FFFFull};
// The stub shares the kernel page with the table. kGdt takes 5 * 8 = 40 bytes (0x28), so 0x100
// leaves it clear; a longer table must not reach the stub.
constexpr uint32_t kStubOffset = 0x100;

// Runs once in a user address space at privilege level 0: loads the user data selectors and
// returns to level 3 through iret, where it traps back to the kernel.
Bytes bootstrap_stub(uint32_t at) {
  // Bytes 0 to 30 come before the trap: the iret is byte 28 and two fillers follow, which puts the
  // trap's mov at byte 31. A change to the length of the code before it must change this number
  // too, or iret lands in the wrong place.
  uint32_t trap = at + 31;
  // iret pops eip, cs, eflags, esp and ss, hence the pushes in reverse. Selector 0x23 is entry 4
  // of kGdt with privilege 3 (4 * 8 + 3), and 0x1b is entry 3 (3 * 8 + 3). The data segments are
  // loaded before the iret, because on its way to an outer level it clears data selectors that
  // level may not use.
  Bytes b = {0xB8, 0x23, 0, 0, 0,            // mov $0x23, %eax
             0x8E, 0xD8, 0x8E, 0xC0,         // mov %eax, %ds; mov %eax, %es
             0x8E, 0xE0, 0x8E, 0xE8,         // mov %eax, %fs; mov %eax, %gs
             0x6A, 0x23,                     // push $0x23              (ss)
             0x68, 0, 0, 0, 0,               // push $0                 (esp)
             0x9C,                           // pushf
             0x6A, 0x1B,                     // push $0x1b              (cs)
             0x68, uint8_t(trap), uint8_t(trap >> 8), uint8_t(trap >> 16), uint8_t(trap >> 24),
             0xCF,                           // iret
             0x90, 0x90,
             0xB8, 0xFF, 0xFF, 0xFF, 0xFF,   // trap: mov $0xffffffff, %eax
             0xCD, kKernelCallVector};       // int $0x50
  return b;
}

// A guest string as C would write it.
std::string quoted(const std::string& text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '\n') s += "\\n";
    else if (c == '"' || c == '\\') s += std::string("\\") + char(c);
    else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else s += char(c);
  }
  return s + "\"";
}

const char* exception_name(uint32_t intno) {
  switch (intno) {
    case 0: return "division by zero";
    case 1: return "debug trap";
    case 3: return "breakpoint";
    case 4: return "overflow";
    case 5: return "bound range exceeded";
    case 6: return "invalid instruction";
    case 8: return "double fault";
    case 12: return "stack fault";
    case 13: return "general protection fault";
    case 14: return "page fault";
    case 16: return "floating-point error";
    case 17: return "alignment check";
    default: return "processor exception";
  }
}

}  // namespace

// Null for a number that is no kernel call; serve() then traces nothing and goes on to kill the
// process.
const char* kcall_name(uint32_t n) {
  switch (Kcall(n)) {
    case Kcall::create_proc: return "create_proc";
    case Kcall::yield: return "yield";
    case Kcall::block_thread: return "block_thread";
    case Kcall::unblock_thread: return "unblock_thread";
    case Kcall::exit: return "exit";
    case Kcall::getpid: return "getpid";
    case Kcall::alloc_memory: return "alloc_memory";
    case Kcall::map_phys: return "map_phys";
    case Kcall::new_address_space: return "new_address_space";
    case Kcall::copy_data: return "copy_data";
    case Kcall::serial_print: return "serial_print";
    case Kcall::pthread_create: return "pthread_create";
    case Kcall::rpc_call: return "rpc_call";
    case Kcall::rpc_register_func: return "rpc_register_func";
    case Kcall::rpc_deallocate_buf: return "rpc_deallocate_buf";
    case Kcall::rpc_return: return "rpc_return";
    case Kcall::pthread_exit: return "pthread_exit";
    case Kcall::check_proc_exists: return "check_proc_exists";
    case Kcall::rpc_mark_as_init: return "rpc_mark_as_init";
    case Kcall::rpc_is_init: return "rpc_is_init";
  }
  return nullptr;
}

std::string Fault::message() const {
  return "process " + std::to_string(pid) + " thread " + std::to_string(tid) + ": " + what +
         (in_block ? " in the block at " : " at ") + where;
}

// ---------------------------------------------------------------------------------------------
// The kernel: scheduler, kernel calls and the RPC service.

struct Machine::Kernel {
  Machine& m;
  std::map<int, std::unique_ptr<Process>> procs;
  // Not owned: whoever calls add_native() must keep the service alive as long as the machine can
  // call it. In deliver() a pid listed here wins over a process with the same pid.
  std::map<int, NativeService*> natives;
  std::map<uint32_t, std::unique_ptr<Process>> spaces;   // new_address_space handles
  uint32_t next_space = 1;
  // Threads in state ready, the next to run at the front. A thread may be in it once at most,
  // since a second entry would run it again after it had blocked or been destroyed. The running
  // thread is not in it.
  std::deque<Thread*> ready;
  std::mt19937_64 rng;
  int next_pid = 3;
  bool stop_loop = false;          // the awaited call returned
  Thread* awaited = nullptr;
  bool budget_spent = false;
  std::vector<uint8_t> phys;       // physical memory that map_phys makes visible
  // True while make_process() runs the start-up stub. on_interrupt() then takes the trap as the
  // stub's end, and slice_over() leaves the engine alone, as no thread is loaded yet.
  bool in_bootstrap = false;

  explicit Kernel(Machine& machine) : m(machine) {}

  // Without a seed each slice has the same length. With one, the lengths are drawn from slice_min
  // to slice_max, both included, and the same seed gives the same draws.
  int64_t next_slice() {
    if (!m.options_.seed) return m.options_.slice;
    std::uniform_int_distribution<int64_t> d(m.options_.slice_min, m.options_.slice_max);
    return d(rng);
  }

  void trace(const Process& p, const Thread* t, const std::string& line) {
    if (!m.options_.trace) return;
    std::string s = "[p" + std::to_string(p.pid_) + " t" + std::to_string(t ? t->tid : 0) + "] " + line;
    if (m.trace_sink) m.trace_sink(s); else fprintf(stderr, "%s\n", s.c_str());
  }
  void trace_native(int pid, const std::string& line) {
    if (!m.options_.trace) return;
    std::string s = "[p" + std::to_string(pid) + " native] " + line;
    if (m.trace_sink) m.trace_sink(s); else fprintf(stderr, "%s\n", s.c_str());
  }
  std::string describe(const std::string& name, int server, bool reply, const Bytes& b) {
    std::string s = std::to_string(b.size()) + " bytes";
    if (m.describe_message) {
      std::string fields = m.describe_message(name, server, reply, b);
      if (!fields.empty()) s += ": " + fields;
    }
    return s;
  }

  void report(const Process& p, const Thread* t, const std::string& text) {
    m.reports_.push_back(Report{p.pid_, t ? t->tid : 0, text});
    trace(p, t, "report: " + text);
  }

  // --- processes and threads ---------------------------------------------------------------

  std::unique_ptr<Process> make_process(int pid, ElfImage image, ProcessOptions options) {
    std::unique_ptr<Process> p(new Process(m, pid, std::move(image)));
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw std::runtime_error("cannot open a Unicorn engine");
    p->uc_ = uc;
    p->mem_ = std::make_unique<Process::Memory>(uc);
    p->page_budget = options.page_budget;

    // The hooks get the Process itself as user data. That stays valid when ownership moves from
    // spaces to procs, because only the unique_ptr moves and not the object. A range whose begin
    // lies above its end, as 1 and 0 here, covers every address.
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), p.get(), 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), p.get(), 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_bad_access), p.get(), 1, 0);

    // Descriptor table before any segment register.
    p->mem_->map(layout::kKernelPage, kPage, UC_PROT_ALL, "kernel");
    uint8_t* kpage = p->mem_->host(layout::kKernelPage, kPage);
    std::memcpy(kpage, kGdt, sizeof kGdt);
    uc_x86_mmr gdtr{};
    gdtr.base = layout::kKernelPage;
    gdtr.limit = sizeof kGdt - 1;
    uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
    uint32_t sel = kKernelData;
    for (int r : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) uc_reg_write(uc, r, &sel);
    sel = kKernelCode;
    uc_reg_write(uc, UC_X86_REG_CS, &sel);
    if (!options.privileged) {
      Bytes stub = bootstrap_stub(layout::kKernelPage + kStubOffset);
      std::memcpy(kpage + kStubOffset, stub.data(), stub.size());
      uint32_t esp = layout::kKernelPage + kPage - 16;
      uc_reg_write(uc, UC_X86_REG_ESP, &esp);
      in_bootstrap = true;
      // The stub ends in its own trap well within any count.
      uc_err e = uc_emu_start(uc, layout::kKernelPage + kStubOffset, 0, 0, m.options_.preempt_anywhere ? 1000 : 0);
      in_bootstrap = false;
      // The low two bits of CS are the current privilege level. The stub's 0x1b gives 3; had the
      // iret not happened, they would still be those of kKernelCode.
      if (e != UC_ERR_OK || (reg(uc, UC_X86_REG_CS) & 3) != 3)
        throw std::runtime_error(std::string("cannot enter privilege level 3: ") + uc_strerror(e));
    }
    return p;
  }

  Thread* new_thread(Process& p, Thread::Role role, uint32_t eip, const std::vector<uint32_t>& args,
                     uint32_t return_to) {
    uint32_t stack = p.mem_->alloc_stack();
    if (!stack) return nullptr;
    auto t = std::make_unique<Thread>();
    t->proc = &p;
    t->tid = p.next_tid_++;
    t->role = role;
    t->stack = stack;
    // The arguments, then the return address; esp + 4 is 16-byte aligned at entry.
    uint32_t top = stack + layout::kStackPages * kPage - 16;
    // With top at 0xBFFFFFF0 and two arguments: minus 8 is 0xBFFFFFE8, rounded down to 0xBFFFFFE0.
    // The arguments go to 0xBFFFFFE0 and 0xBFFFFFE4, and the return address to 0xBFFFFFDC, where
    // esp points at entry.
    uint32_t esp = (top - 4 * uint32_t(args.size())) & ~15u;
    for (size_t i = 0; i < args.size(); ++i) p.write32(esp + 4 * uint32_t(i), args[i]);
    esp -= 4;
    p.write32(esp, return_to);
    t->regs[ESP] = esp;
    t->regs[EIP] = eip;
    t->regs[EFLAGS] = 0x202;
    Thread* raw = t.get();
    p.threads_.push_back(std::move(t));
    make_ready(raw);
    return raw;
  }

  // Does not look whether t is queued already, so callers check the state first or pass a thread
  // that has just left the processor.
  void make_ready(Thread* t) {
    t->state = Thread::State::ready;
    ready.push_back(t);
  }

  // The thread is gone; handler and pthread records go with it, so long runs stay flat.
  void end_thread(Thread* t) {
    Process& p = *t->proc;
    if (t->serving && !t->serving->answered)
      report(p, t, "handler for \"" + t->serving->name + "\" ended without rpc_return; its caller waits for good");
    if (m.options_.trace) trace(p, t, "thread ends");
    t->state = Thread::State::exited;
    if (t->stack) p.mem_->release_stack(t->stack);
    // Zero marks the stack as given back, so that kill() does not release it a second time.
    t->stack = 0;
    if (p.loaded_ == t) p.loaded_ = nullptr;
    // erase() destroys *t, so nobody may touch a handler or pthread after this. Threads of role
    // main and call keep their records: Machine::call() still reads call_result from one that has
    // ended.
    if (t->role == Thread::Role::handler || t->role == Thread::Role::pthread) {
      auto it = std::find_if(p.threads_.begin(), p.threads_.end(), [&](auto& u) { return u.get() == t; });
      if (it != p.threads_.end()) p.threads_.erase(it);
    }
  }

  // Ends every thread of the process but keeps the Thread and Process objects, because the kernel
  // call in progress and open RpcExchanges may still point at them. Other processes run on, unless
  // the awaited thread was one of these. With t null the fault carries thread 0.
  void kill(Process& p, Thread* t, const std::string& what, uint32_t eip, uint32_t address = 0) {
    m.faults_.push_back(Fault{p.pid_, t ? t->tid : 0, what, eip, p.image_.symbolize(eip), address});
    trace(p, t, "fault: " + m.faults_.back().message());
    p.alive_ = false;
    ready.erase(std::remove_if(ready.begin(), ready.end(), [&](Thread* u) { return u->proc == &p; }), ready.end());
    for (auto& u : p.threads_) {
      if (u->stack) p.mem_->release_stack(u->stack);
      u->stack = 0;
      u->state = Thread::State::exited;
    }
    p.loaded_ = nullptr;
    if (awaited && awaited->proc == &p) stop_loop = true;
  }

  // --- the run loop --------------------------------------------------------------------------

  RunResult run() {
    uint64_t start = m.meter_.instructions;
    stop_loop = false;
    budget_spent = false;
    RunResult r;
    while (!stop_loop) {
      if (m.meter_.instructions >= m.options_.instruction_budget) { budget_spent = true; break; }
      if (ready.empty()) break;
      Thread* t = ready.front();
      ready.pop_front();
      Process& p = *t->proc;
      t->state = Thread::State::running;
      p.loaded_ = t;
      load_regs(p.uc_, *t, false);
      begin_slice();
      // t is what enters the engine, but switch_away() may put other threads of the same process
      // in its place before the engine returns. That is why after_engine_stop() asks p.loaded_ and
      // is not given t, which may even have been destroyed.
      uc_err e = uc_emu_start(p.uc_, t->regs[EIP], 0, 0, engine_count());
      after_engine_stop(p, e);
      if (budget_spent) break;
    }
    r.instructions = m.meter_.instructions - start;
    if (stop_loop) r.end = RunResult::End::call_done;
    else if (budget_spent) r.end = RunResult::End::budget;
    else r.end = RunResult::End::idle;
    return r;
  }

  // The engine stopped: by a kernel call that switched away from it, by preemption, by the
  // budget, or by a fault or a return to one of the kernel's return addresses.
  void after_engine_stop(Process& p, uc_err e) {
    Thread* t = p.loaded_;
    if (!t) return;   // the hook already switched the thread away or ended it
    uint32_t eip = reg(p.uc_, UC_X86_REG_EIP);
    // No error means the engine was told to stop or used up its count. A thread still in state
    // running was preempted, so it is saved and goes to the back of the queue. The same happens
    // when the budget stopped it, before run() leaves its loop.
    if (e == UC_ERR_OK) {
      if (t->state == Thread::State::running) {
        save_regs(p.uc_, *t);
        make_ready(t);
      }
      p.loaded_ = nullptr;
      return;
    }
    if (e == UC_ERR_FETCH_UNMAPPED) {
      // The kernel's return addresses are not mapped, so a thread that returns to one fails its
      // fetch there, and EIP tells which kind of thread has finished. Any other address goes on to
      // the faults below.
      switch (eip) {
        case layout::kCallReturn: return call_returned(p, t);
        case layout::kThreadReturn: end_thread(t); return;
        case layout::kHandlerReturn:
          report(p, t, "handler for \"" + (t->serving ? t->serving->name : std::string("?")) +
                           "\" returned instead of ending its thread with pthread_exit");
          end_thread(t);
          return;
      }
    }
    std::string what;
    switch (e) {
      case UC_ERR_INSN_INVALID: what = "invalid instruction"; break;
      case UC_ERR_READ_UNMAPPED: what = "read of unmapped address " + hex(bad_address); break;
      case UC_ERR_WRITE_UNMAPPED: what = "write to unmapped address " + hex(bad_address); break;
      case UC_ERR_FETCH_UNMAPPED: what = "jump to unmapped address " + hex(bad_address); break;
      case UC_ERR_WRITE_PROT: what = "write to read-only address " + hex(bad_address); break;
      case UC_ERR_READ_PROT: what = "read of protected address " + hex(bad_address); break;
      case UC_ERR_FETCH_PROT: what = "jump to non-executable address " + hex(bad_address); break;
      case UC_ERR_EXCEPTION: what = "processor exception"; break;
      default: what = std::string("engine error: ") + uc_strerror(e); break;
    }
    kill(p, t, what, eip, bad_address);
    // Unicorn stops a refused load or store at the start of its translated block.
    if (e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_WRITE_PROT || e == UC_ERR_READ_PROT)
      m.faults_.back().in_block = true;
  }

  uint32_t bad_address = 0;   // where the last refused access went

  void call_returned(Process& p, Thread* t) {
    CpuState& s = m.last_return_;
    uc_engine* uc = p.uc_;
    s = CpuState{reg(uc, UC_X86_REG_EAX), reg(uc, UC_X86_REG_EBX), reg(uc, UC_X86_REG_ECX), reg(uc, UC_X86_REG_EDX),
                 reg(uc, UC_X86_REG_ESI), reg(uc, UC_X86_REG_EDI), reg(uc, UC_X86_REG_EBP), reg(uc, UC_X86_REG_ESP),
                 reg(uc, UC_X86_REG_EIP), reg(uc, UC_X86_REG_EFLAGS), reg(uc, UC_X86_REG_CS) & 0xFFFF,
                 reg(uc, UC_X86_REG_DS) & 0xFFFF, reg(uc, UC_X86_REG_SS) & 0xFFFF, reg(uc, UC_X86_REG_ES) & 0xFFFF,
                 reg(uc, UC_X86_REG_FS) & 0xFFFF, reg(uc, UC_X86_REG_GS) & 0xFFFF, reg(uc, UC_X86_REG_CR0),
                 reg(uc, UC_X86_REG_CR3)};
    // The result is kept in the Thread for Machine::call(). Comparing t with awaited after
    // end_thread() works because threads started with kCallReturn have role call, whose records
    // end_thread() keeps.
    t->call_result = s.eax;
    end_thread(t);
    if (t == awaited) stop_loop = true;
  }

  // --- hooks ---------------------------------------------------------------------------------

  // Runs before every translated block: the one hook on the hot path, kept to a cache lookup,
  // an addition and a comparison, with everything else out of line.
  static void on_block(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    Process& p = *static_cast<Process*>(user);
    // The slot is bits 1 to 12 of the address. Blocks 0x2000 apart share one: 0x401000 and
    // 0x403000 both give 0x800. The address kept in the slot tells whose count it is, and a
    // mismatch goes to on_new_block(), which overwrites it.
    const Process::BlockCount& c = p.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
    if (c.addr != uint32_t(address)) [[unlikely]] return on_new_block(uc, address, p);
    Machine::Meter& meter = *p.meter_;
    // The whole block is counted before it runs, so a slice may pass its deadline by part of a
    // block.
    meter.instructions += c.icount;
    if (meter.instructions >= meter.deadline || p.watching_) [[unlikely]] return after_block_count(p, address);
  }

  [[gnu::noinline]] static void on_new_block(uc_engine* uc, uint64_t address, Process& p) {
    Process::BlockCount& c = p.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
    uc_tb tb{};
    c.addr = uint32_t(address);
    // A block whose length the engine cannot tell counts as one instruction and not as zero, so
    // that a loop of such blocks still reaches the deadline.
    c.icount = uc_ctl_request_cache(uc, address, &tb) == UC_ERR_OK && tb.icount ? tb.icount : 1;
    p.meter_->instructions += c.icount;
    after_block_count(p, address);
  }

  [[gnu::noinline]] static void after_block_count(Process& p, uint64_t address) {
    if (p.watching_ && std::count(p.watched_.begin(), p.watched_.end(), uint32_t(address)))
      p.entered_.push_back(uint32_t(address));
    if (p.meter_->instructions >= p.meter_->deadline) p.machine_.kernel_->slice_over(p);
  }

  // Sets when the thread that takes the processor now must give it up.
  void begin_slice() {
    // With preemption anywhere the engine's own count ends the slice, and the deadline guards the
    // budget alone. Otherwise the nearer limit wins: at 1000 instructions, with a slice of 500 and
    // a budget of 1200, the deadline is 1200 and not 1500.
    if (m.options_.preempt_anywhere) m.meter_.deadline = m.options_.instruction_budget;
    else m.meter_.deadline = std::min(m.options_.instruction_budget, m.meter_.instructions + next_slice());
  }

  // With preemption anywhere, Unicorn itself ends each run after a slice of instructions. Its
  // counting hook has to be there before any code is translated, so every run of such an
  // engine passes a count, the first (the start-up stub) included.
  size_t engine_count() { return m.options_.preempt_anywhere ? size_t(next_slice()) : 0; }

  void slice_over(Process& p) {
    if (in_bootstrap || !p.loaded_) return;
    if (m.meter_.instructions >= m.options_.instruction_budget) {
      budget_spent = true;
      uc_emu_stop(p.uc_);
    } else if (ready.empty()) {
      // Nobody else is waiting, so the thread gets a fresh slice without leaving the engine.
      begin_slice();
    } else {
      uc_emu_stop(p.uc_);
    }
  }

  static bool on_bad_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    Kernel& k = *static_cast<Process*>(user)->machine_.kernel_;
    // Returning false tells Unicorn that the access was not repaired, so uc_emu_start() ends with
    // an error. That error code lacks the address, which is kept here for after_engine_stop().
    k.bad_address = uint32_t(address);
    return false;
  }

  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
    Process& p = *static_cast<Process*>(user);
    Kernel& k = *p.machine_.kernel_;
    if (k.in_bootstrap) {
      uc_emu_stop(uc);
      return;
    }
    Thread* t = p.loaded_;
    if (intno != kKernelCallVector) {
      uint32_t eip = reg(uc, UC_X86_REG_EIP);
      k.kill(p, t, exception_name(intno), eip);
      uc_emu_stop(uc);
      return;
    }
    k.kernel_call(p, *t);
  }

  // --- kernel calls --------------------------------------------------------------------------

  // What a kernel call does to the calling thread afterwards.
  enum class After { resume, switch_away, stop };

  void kernel_call(Process& p, Thread& t) {
    uc_engine* uc = p.uc_;
    KernelCall c{p.pid_, t.tid};
    static int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI};
    void* vals[] = {&c.eax, &c.ebx, &c.ecx, &c.edx, &c.esi, &c.result_edi};
    uc_reg_read_batch(uc, ids, vals, 6);
    // The result fields start as the registers' present values. Resuming writes EBX, ECX and EDI
    // back whatever the call was, so a call that sets no result leaves them as they were.
    c.result_ebx = c.ebx;
    c.result_ecx = c.ecx;
    size_t record = SIZE_MAX;
    if (m.options_.record_kernel_calls) {
      // An index and not a reference, because kernel_calls_ may grow while the call is served,
      // which can move its elements. rpc_call also hands it to its exchange, so that answer() can
      // fill in the reply address later.
      record = m.kernel_calls_.size();
      m.kernel_calls_.push_back(c);
    }
    After after;
    if (m.intercept_kernel_call && m.intercept_kernel_call(c)) {
      if (record != SIZE_MAX) m.kernel_calls_[record] = c;
      after = After::resume;
    } else {
      after = serve(p, t, c, record);
      if (record != SIZE_MAX) {
        KernelCall& r = m.kernel_calls_[record];
        r.result_ebx = c.result_ebx;
        r.result_ecx = c.result_ecx;
        // A caller that was switched away gets its EDI from answer(), which writes it into the
        // same record; the value in c would be the one from before the call.
        if (after == After::resume) r.result_edi = c.result_edi;
      }
    }
    // From here on only p is used: serve() may have ended the thread and destroyed t.
    if (!p.alive_) { uc_emu_stop(uc); return; }
    if (after == After::resume) {
      static int out[] = {UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDI};
      void* vals[] = {&c.result_ebx, &c.result_ecx, &c.result_edi};
      uc_reg_write_batch(uc, out, vals, 3);
      return;
    }
    if (after == After::stop) { uc_emu_stop(uc); return; }
    switch_away(p);
  }

  // The calling thread has blocked or ended. Another thread of the same process takes the
  // engine at once; a thread of another process needs the loop.
  void switch_away(Process& p) {
    // Cleared first, so that a stop from here is not taken for a preemption: the thread's
    // registers are already saved, or it has ended.
    p.loaded_ = nullptr;
    // Only the front of the queue is looked at, so a thread of another process that has waited
    // longer is not passed over. stop_loop holds the next thread back once the loop has been told
    // to end.
    if (!ready.empty() && ready.front()->proc == &p && !stop_loop) {
      Thread* next = ready.front();
      ready.pop_front();
      next->state = Thread::State::running;
      p.loaded_ = next;
      begin_slice();
      load_regs(p.uc_, *next, true);
      return;
    }
    uc_emu_stop(p.uc_);
  }

  // Must come before another thread's registers are loaded into this engine. It sets the state and
  // no more; a thread that is to run again still needs make_ready().
  void block(Process& p, Thread& t, Thread::State s) {
    save_regs(p.uc_, t);
    t.state = s;
  }

  After serve(Process& p, Thread& t, KernelCall& c, size_t record) {
    const char* name = kcall_name(c.eax);
    if (m.options_.trace && name && c.eax != uint32_t(Kcall::rpc_call) && c.eax != uint32_t(Kcall::rpc_return))
      trace(p, &t, call_text(p, name, c));
    switch (Kcall(c.eax)) {
      case Kcall::create_proc: return create_proc(p, t, c);
      case Kcall::yield:
        block(p, t, Thread::State::ready);
        make_ready(&t);
        return After::switch_away;
      case Kcall::block_thread:
        switch (c.ebx) {
          case kThreadBlocked: block(p, t, Thread::State::blocked); return After::switch_away;
          case kThreadExited: end_thread(&t); return After::switch_away;
          case kThreadReady: block(p, t, Thread::State::ready); make_ready(&t); return After::switch_away;
          default: return After::resume;
        }
      // A wake-up counts only for a thread that is blocked now. For any other it is dropped and
      // not remembered, which also keeps a ready thread from being queued twice.
      case Kcall::unblock_thread: {
        Process* q = process(int(c.ebx));
        if (q)
          for (auto& u : q->threads_)
            if (u->tid == int(c.ecx) && u->state == Thread::State::blocked) make_ready(u.get());
        return After::resume;
      }
      // Ends the calling thread alone. The process stays alive, so its other threads run on and
      // check_proc_exists still finds it.
      case Kcall::exit:
        p.exit_code_ = c.ebx;
        end_thread(&t);
        return After::switch_away;
      case Kcall::getpid: c.result_ebx = uint32_t(p.pid_); return After::resume;
      case Kcall::alloc_memory: return alloc_memory(p, t, c);
      case Kcall::map_phys: return map_phys(p, c);
      case Kcall::new_address_space: {
        auto space = make_process(0, ElfImage{}, ProcessOptions{});
        // The handle is the space's number shifted up by 12 bits: the first is 0x1000. Numbers
        // start at 1, so a small pid given to copy_data shifts down to 0 and is not mistaken for a
        // handle.
        c.result_ebx = next_space << 12;
        spaces[next_space++] = std::move(space);
        return After::resume;
      }
      case Kcall::copy_data: return copy_data(p, t, c);
      case Kcall::serial_print: {
        std::string s;
        if (!guest_string(p, c.ebx, kMaxSerial, s)) return bad_pointer(p, t, "serial_print", c.ebx);
        m.serial_ += s;
        if (m.serial_sink) m.serial_sink(s);
        return After::resume;
      }
      case Kcall::pthread_create: {
        // The place for the tid is checked first, so that a bad pointer leaves no new thread
        // behind. The new thread only joins the queue, so its tid is written before it runs.
        if (!p.mem_->host(c.ecx, 4)) return bad_pointer(p, t, "pthread_create", c.ecx);
        Thread* u = new_thread(p, Thread::Role::pthread, c.ebx, {c.edx}, layout::kThreadReturn);
        if (!u) { report(p, &t, "pthread_create: no room for another stack"); return After::resume; }
        p.write32(c.ecx, uint32_t(u->tid));
        return After::resume;
      }
      case Kcall::rpc_call: return rpc_call(p, t, c, record);
      case Kcall::rpc_register_func: {
        std::string n;
        if (!guest_string(p, c.ebx, kMaxName, n)) return bad_pointer(p, t, "rpc_register_func", c.ebx);
        p.handlers_[n] = c.ecx;
        return After::resume;
      }
      case Kcall::rpc_deallocate_buf: {
        MessageSlot* s = p.mem_->slot_at(c.ebx);
        if (!s) report(p, &t, "rpc_deallocate_buf(" + hex(c.ebx) + ", " + std::to_string(c.ecx) +
                                  "): memory the kernel did not place");
        else s->busy = false;
        return After::resume;
      }
      case Kcall::rpc_return: return rpc_return(p, t, c);
      case Kcall::pthread_exit: end_thread(&t); return After::switch_away;
      case Kcall::check_proc_exists: {
        Process* q = process(int(c.ebx));
        // Only the low byte carries the answer and the rest of ECX is kept: 0x12345678 becomes
        // 0x12345601 or 0x12345600. Pid 1 exists without a process, as rpc_from_host() calls under
        // it.
        c.result_ecx = (c.result_ecx & ~0xFFu) | ((q && q->alive_) || natives.count(int(c.ebx)) || c.ebx == 1 ? 1 : 0);
        return After::resume;
      }
      case Kcall::rpc_mark_as_init: p.marked_init_ = true; return After::resume;
      case Kcall::rpc_is_init: {
        Process* q = process(int(c.ebx));
        c.result_ecx = (c.result_ecx & ~0xFFu) | ((q && q->alive_ && q->marked_init_) || natives.count(int(c.ebx)) ? 1 : 0);
        return After::resume;
      }
    }
    kill(p, &t, "unknown kernel call " + std::to_string(c.eax), reg(p.uc_, UC_X86_REG_EIP));
    return After::stop;
  }

  // "name(arguments)": the registers the call reads, its strings quoted.
  std::string call_text(const Process& p, const char* name, const KernelCall& c) {
    const uint32_t regs[] = {c.ebx, c.ecx, c.edx, c.esi};
    int used = 0;
    bool text = false;   // the first argument is a string
    switch (Kcall(c.eax)) {
      case Kcall::yield: case Kcall::getpid: case Kcall::new_address_space: case Kcall::pthread_exit:
      case Kcall::rpc_mark_as_init: used = 0; break;
      case Kcall::block_thread: case Kcall::exit: case Kcall::check_proc_exists: case Kcall::rpc_is_init: used = 1; break;
      case Kcall::serial_print: used = 1; text = true; break;
      case Kcall::rpc_register_func: used = 2; text = true; break;
      case Kcall::unblock_thread: case Kcall::alloc_memory: case Kcall::map_phys: case Kcall::rpc_deallocate_buf:
        used = 2; break;
      case Kcall::pthread_create: used = 3; break;
      default: used = 4; break;
    }
    std::string s = std::string(name) + "(";
    for (int i = 0; i < used; ++i) {
      if (i) s += ", ";
      std::string str;
      if (i == 0 && text && guest_string(p, regs[0], kMaxSerial, str)) {
        s += quoted(str);
      } else {
        s += hex(regs[i]);
      }
    }
    return s + ")";
  }

  After bad_pointer(Process& p, Thread& t, const char* call, uint32_t addr) {
    kill(p, &t, std::string(call) + " given a buffer or string at " + hex(addr) + " that is not mapped or not ended",
         reg(p.uc_, UC_X86_REG_EIP));
    return After::stop;
  }

  // A NUL-terminated guest string of at most max bytes; false when it is unmapped or longer.
  bool guest_string(const Process& p, uint32_t addr, uint32_t max, std::string& out) {
    // Each byte is looked up by itself, so a string may run over the border of two regions. The
    // NUL must be among the first max bytes: a max of 256 allows 255 characters.
    out.clear();
    for (uint32_t i = 0; i < max; ++i) {
      const uint8_t* b = p.mem_->host(addr + i, 1);
      if (!b) return false;
      if (*b == 0) return true;
      out.push_back(char(*b));
    }
    return false;
  }

  // Copies guest bytes out; false, with nothing allocated, when any of them is unmapped. A
  // size from a guest is checked against its memory before the host sets room aside for it.
  bool guest_bytes(const Process& p, uint32_t addr, uint32_t size, Bytes& out) {
    out.clear();
    if (size == 0) return true;
    // The sum is made in 64 bits, because in 32 it could wrap: 0xFFFFF000 + 0x2000 is 0x100001000
    // and is refused.
    if (uint64_t(addr) + size > (1ull << 32) || !p.mem_->readable(addr, size)) return false;
    out.resize(size);
    for (uint32_t done = 0; done < size;) {
      const Region* r = p.mem_->find(addr + done);
      uint32_t off = addr + done - r->start;
      uint32_t n = std::min<uint32_t>(size - done, r->size - off);
      std::memcpy(out.data() + done, r->host + off, n);
      done += n;
    }
    return true;
  }

  After alloc_memory(Process& p, Thread& t, KernelCall& c) {
    uint32_t pages = c.ebx;
    // A guest's count with the top bit set is negative as int32_t and is refused. The bound of
    // 2^20 keeps pages * kPage within 32 bits for 4 KiB pages, however large the budget is.
    bool fits = int32_t(pages) > 0 && pages <= p.page_budget && pages < (1u << 20);
    if (c.ecx != 0) {   // at the caller's address
      if (!fits || c.ecx % kPage || !p.mem_->map(c.ecx, pages * kPage, UC_PROT_READ | UC_PROT_WRITE, "heap"))
        report(p, &t, "alloc_memory_virt(" + std::to_string(pages) + ", " + hex(c.ecx) + ") not served");
      else { p.page_budget -= pages; p.pages_allocated_ += pages; }
      return After::resume;
    }
    uint32_t at = fits ? p.mem_->alloc_heap(pages) : 0;
    if (at) { p.page_budget -= pages; p.pages_allocated_ += pages; }
    c.result_ebx = at;
    return After::resume;
  }

  After map_phys(Process& p, KernelCall& c) {
    uint32_t pages = c.ecx;
    c.result_ebx = 0;
    // Sized at the first call and not resized here again, because the windows mapped below point
    // straight into it, and a move would leave the engines with dead pointers. Processes that map
    // the same range see the same bytes.
    if (phys.empty()) phys.resize(16u << 20);
    if (c.ebx % kPage || pages == 0 || uint64_t(c.ebx) + uint64_t(pages) * kPage > phys.size()) return After::resume;
    uint32_t at = p.mem_->alloc_phys_window(pages);
    if (at && p.mem_->map(at, pages * kPage, UC_PROT_READ | UC_PROT_WRITE, "physical", phys.data() + c.ebx))
      c.result_ebx = at;
    return After::resume;
  }

  // The stand-in copies the bytes into fresh pages of the target space; the real kernel maps
  // the same physical pages there.
  After copy_data(Process& p, Thread& t, KernelCall& c) {
    auto it = spaces.find(c.ebx >> 12);
    Process* target = it != spaces.end() ? it->second.get() : process(int(c.ebx));
    Bytes data;
    if (!guest_bytes(p, c.ecx, c.edx, data)) return bad_pointer(p, t, "copy_data", c.ecx);
    if (!target) { report(p, &t, "copy_data to unknown address space " + hex(c.ebx)); c.result_ebx = 0; return After::resume; }
    // With ESI 0x5010, EDX 0x1000 and 4 KiB pages, first is 0x5000, offset is 0x10, and (0x10 +
    // 0x1000 + 0xFFF) / 0x1000 gives 2 pages. Without a target address, the source's offset in its
    // page is kept.
    uint32_t first = c.esi ? c.esi & ~(kPage - 1) : 0;
    uint32_t offset = c.esi ? c.esi - first : c.ecx % kPage;
    uint32_t pages = uint32_t((uint64_t(offset) + c.edx + kPage - 1) / kPage);
    if (pages == 0) pages = 1;
    if (!first) first = target->mem_->alloc_scratch(pages);
    else if (!target->mem_->map(first, pages * kPage, UC_PROT_ALL, "copied")) first = 0;
    if (first) target->write(first + offset, data);
    c.result_ebx = first ? first + offset : 0;
    return After::resume;
  }

  After create_proc(Process& p, Thread& t, KernelCall& c) {
    auto it = spaces.find(c.ecx >> 12);
    if (it == spaces.end()) { report(p, &t, "create_proc in unknown address space " + hex(c.ecx)); return After::resume; }
    // The space becomes the process and its handle is used up, so a second create_proc with it is
    // reported as unknown. The object stays at its address, so the hooks that point at it go on
    // working.
    std::unique_ptr<Process> q = std::move(it->second);
    spaces.erase(it);
    q->pid_ = next_pid++;
    Process& ref = *q;
    procs[ref.pid_] = std::move(q);
    ref.started_ = true;
    new_thread(ref, Thread::Role::main, c.ebx, {c.edx, c.esi}, layout::kThreadReturn);
    return After::resume;
  }

  Process* process(int pid) {
    auto it = procs.find(pid);
    return it == procs.end() ? nullptr : it->second.get();
  }

  // --- the RPC service -----------------------------------------------------------------------

  After rpc_call(Process& p, Thread& t, KernelCall& c, size_t record) {
    auto x = std::make_shared<RpcExchange>();
    x->caller_pid = p.pid_;
    x->caller = &t;
    x->server_pid = int(c.ebx);
    x->record = record;
    if (!guest_string(p, c.ecx, kMaxName, x->name)) return bad_pointer(p, t, "rpc_call", c.ecx);
    if (!guest_bytes(p, c.edx, c.esi, x->request)) return bad_pointer(p, t, "rpc_call", c.edx);
    if (m.options_.trace)
      trace(p, &t, "rpc_call(" + std::to_string(x->server_pid) + ", \"" + x->name + "\") request " +
                     describe(x->name, x->server_pid, false, x->request));
    // The state is set before delivery because answer() ignores a caller that is not waiting, and
    // a native service or a failed delivery may answer before deliver() returns.
    block(p, t, Thread::State::waiting_reply);
    deliver(x);
    if (t.state != Thread::State::waiting_reply) {   // answered at once, by a native service
      // answer() has queued the caller, yet it never left the engine. It is taken out of the queue
      // again and resumes in place, with the reply address that answer() put into its saved EDI.
      ready.erase(std::find(ready.begin(), ready.end(), &t));
      c.result_edi = t.regs[EDI];
      t.state = Thread::State::running;
      return After::resume;
    }
    return After::switch_away;
  }

  void deliver(const std::shared_ptr<RpcExchange>& x) {
    if (auto n = natives.find(x->server_pid); n != natives.end()) {
      n->second->on_call(m, std::make_shared<Call>(m, x));
      return;
    }
    Process* q = process(x->server_pid);
    std::string why;
    if (!q || !q->alive_) why = "no process " + std::to_string(x->server_pid);
    else if (!q->handlers_.count(x->name)) why = "process " + std::to_string(x->server_pid) + " has no handler \"" + x->name + "\"";
    if (why.empty()) {
      MessageSlot* slot = q->mem_->place_message(uint32_t(x->request.size()));
      if (!slot) why = "no room for the request in process " + std::to_string(x->server_pid);
      else {
        q->write(slot->addr, x->request);
        slot->name = x->name;
        slot->peer = x->caller_pid;
        slot->reply = false;
        Thread* h = new_thread(*q, Thread::Role::handler, q->handlers_[x->name], {slot->addr}, layout::kHandlerReturn);
        if (!h) why = "no room for a handler thread in process " + std::to_string(x->server_pid);
        else {
          h->serving = x;
          if (m.options_.trace) trace(*q, h, "handler \"" + x->name + "\" starts for p" + std::to_string(x->caller_pid));
          return;
        }
      }
    }
    // Nobody can answer: the call returns a null reply.
    if (Process* from = process(x->caller_pid)) report(*from, x->caller, "rpc_call \"" + x->name + "\": " + why);
    else trace_native(x->caller_pid, "rpc \"" + x->name + "\": " + why);
    answer(*x, nullptr);
  }

  After rpc_return(Process& p, Thread& t, KernelCall& c) {
    Bytes reply;
    if (!guest_bytes(p, c.ebx, c.ecx, reply)) return bad_pointer(p, t, "rpc_return", c.ebx);
    if (!t.serving || t.serving->answered) {
      report(p, &t, "rpc_return with no request to answer");
      return After::resume;
    }
    if (m.options_.trace)
      trace(p, &t, "rpc_return(\"" + t.serving->name + "\") reply " + describe(t.serving->name, p.pid_, true, reply));
    // This closes the exchange, so a second rpc_return from the same handler is only reported. The
    // handler runs on afterwards and has to end its thread with pthread_exit.
    answer(*t.serving, &reply);
    return After::resume;
  }

  // Hands a reply (or a null one) to whoever called.
  void answer(RpcExchange& x, const Bytes* reply) {
    if (x.answered) return;
    // Set before the reply is handed on, so a callback that answers again finds the exchange
    // closed.
    x.answered = true;
    if (!x.caller) {
      // A native caller cannot tell a null reply from an empty one: both arrive as empty bytes.
      if (x.on_native_reply) x.on_native_reply(reply ? *reply : Bytes{});
      return;
    }
    Thread& t = *x.caller;
    Process& p = *t.proc;
    // The caller may have been killed while it waited. kill() keeps its Thread, so the state can
    // still be read here, and the reply is dropped.
    if (!p.alive_ || t.state != Thread::State::waiting_reply) return;
    uint32_t at = 0;
    if (reply) {
      MessageSlot* slot = p.mem_->place_message(uint32_t(reply->size()));
      if (slot) {
        p.write(slot->addr, *reply);
        slot->name = x.name;
        slot->peer = x.server_pid;
        slot->reply = true;
        at = slot->addr;
      } else {
        report(p, &t, "no room for the reply to \"" + x.name + "\"");
      }
    }
    // EDI is 0 for a null reply and for one that found no room. An empty reply is not null: it
    // still asks for a slot and returns its address.
    t.regs[EDI] = at;
    if (x.record != SIZE_MAX) m.kernel_calls_[x.record].result_edi = at;
    make_ready(&t);
  }
};

// ---------------------------------------------------------------------------------------------

void Call::reply(const Bytes& bytes) {
  if (x_->answered) return;
  if (machine_.options_.trace)
    machine_.kernel_->trace_native(x_->server_pid, "reply \"" + x_->name + "\" " +
                                                     machine_.kernel_->describe(x_->name, x_->server_pid, true, bytes));
  machine_.kernel_->answer(*x_, &bytes);
}

Machine::Machine(MachineOptions options) : kernel_(std::make_unique<Kernel>(*this)), options_(options) {
  if (options_.seed) kernel_->rng.seed(*options_.seed);
}

// Has to stand here, where Kernel is complete, so that kernel_ can be destroyed.
Machine::~Machine() = default;

Process& Machine::load(const std::string& elf_path, ProcessOptions options) {
  ElfImage image = ElfImage::read(elf_path);
  int pid = kernel_->next_pid++;
  auto p = kernel_->make_process(pid, image, options);
  for (const Segment& s : image.segments()) {
    uint32_t first = s.vaddr & ~(kPage - 1);
    uint32_t end = (uint32_t(uint64_t(s.vaddr) + s.memsz + kPage - 1)) & ~(kPage - 1);
    uint32_t perms = UC_PROT_READ | (s.writable ? UC_PROT_WRITE : 0) | (s.executable ? UC_PROT_EXEC : 0);
    // Segments that share a page share one region with the union of their rights.
    for (uint32_t page = first; page < end; page += kPage) {
      if (p->mem_->find(page)) continue;
      // A run of free pages becomes one region. page is then set to the run's last page, so that
      // the loop's own step goes to the first page behind it.
      uint32_t run_end = page;
      while (run_end < end && !p->mem_->find(run_end)) run_end += kPage;
      if (!p->mem_->map(page, run_end - page, perms, "image")) throw std::runtime_error(elf_path + ": cannot map segment");
      page = run_end - kPage;
    }
    uint8_t* h = p->mem_->host(s.vaddr, uint32_t(s.bytes.size()));
    if (!s.bytes.empty()) {
      if (!h) throw std::runtime_error(elf_path + ": segments overlap oddly");
      std::memcpy(h, s.bytes.data(), s.bytes.size());
    }
  }
  Process& ref = *p;
  kernel_->procs[pid] = std::move(p);
  return ref;
}

void Machine::start(Process& p) {
  // Keeps a second start from adding another main thread. The thread made below is only queued; it
  // executes nothing before the machine runs.
  if (p.started_) return;
  p.started_ = true;
  kernel_->new_thread(p, Thread::Role::main, p.image_.entry(), {}, layout::kThreadReturn);
}

Process& Machine::spawn(const std::string& elf_path, ProcessOptions options) {
  Process& p = load(elf_path, options);
  start(p);
  return p;
}

void Machine::add_native(int pid, NativeService* service) { kernel_->natives[pid] = service; }

Process* Machine::process(int pid) { return kernel_->process(pid); }

RunResult Machine::run() { return kernel_->run(); }

Thread* Machine::start_call(Process& p, uint32_t address, const std::vector<uint32_t>& args) {
  if (!p.alive_) throw GuestError("process " + std::to_string(p.pid_) + " is not alive");
  // Also only queued: after a run the result is in t->call_result. The pointer outlives the
  // thread's end, because end_thread() keeps records of role call, but not a reset, which rebuilds
  // the threads.
  Thread* t = kernel_->new_thread(p, Thread::Role::call, address, args, layout::kCallReturn);
  if (!t) throw GuestError("no room for another thread in process " + std::to_string(p.pid_));
  return t;
}

Thread* Machine::start_call(Process& p, const std::string& symbol, const std::vector<uint32_t>& args) {
  return start_call(p, p.symbol(symbol), args);
}

uint32_t Machine::call(Process& p, const std::string& symbol, const std::vector<uint32_t>& args) {
  return call(p, p.symbol(symbol), args);
}

uint32_t Machine::call(Process& p, uint32_t address, const std::vector<uint32_t>& args) {
  Thread* t = start_call(p, address, args);
  // Kept and put back, so that a call made while another is awaited does not lose the outer one.
  Thread* outer = kernel_->awaited;
  kernel_->awaited = t;
  // Only a fault added by this run may explain a failure; an older one in faults_ would mislead.
  // call_result is looked at first, so a call that returned succeeds even if some process faulted
  // meanwhile.
  size_t faults_before = faults_.size();
  RunResult r = kernel_->run();
  kernel_->awaited = outer;
  if (t->call_result) return *t->call_result;
  std::string why = faults_.size() > faults_before ? faults_.back().message()
                    : r.end == RunResult::End::budget ? "the instruction budget ran out"
                    : t->state == Thread::State::exited ? "the thread ended without returning"
                                                        : "the machine ran out of work first";
  throw GuestError("call of " + p.image_.symbolize(address) + ": " + why);
}

void Machine::rpc(int from_pid, int to_pid, const std::string& name, const Bytes& request,
                  std::function<void(const Bytes&)> on_reply) {
  auto x = std::make_shared<RpcExchange>();
  x->caller_pid = from_pid;
  x->server_pid = to_pid;
  x->name = name;
  x->request = request;
  x->on_native_reply = std::move(on_reply);
  if (options_.trace)
    kernel_->trace_native(from_pid, "rpc(" + std::to_string(to_pid) + ", \"" + name + "\") request " +
                                      kernel_->describe(name, to_pid, false, request));
  kernel_->deliver(x);
}

Bytes Machine::rpc_from_host(int to_pid, const std::string& name, const Bytes& request) {
  std::optional<Bytes> reply;
  // The callback runs inside answer(), possibly before rpc() returns, as when no process has the
  // pid; the loop below is then not entered. A request that nobody can serve thus gives empty
  // bytes and no exception.
  rpc(1, to_pid, name, request, [&](const Bytes& b) {
    reply = b;
    kernel_->stop_loop = true;
  });
  while (!reply) {
    size_t faults_before = faults_.size();
    RunResult r = kernel_->run();
    if (reply) break;
    if (r.end != RunResult::End::call_done)
      throw GuestError("rpc \"" + name + "\" to " + std::to_string(to_pid) + ": " +
                       (faults_.size() > faults_before ? faults_.back().message() : "no reply"));
  }
  return *reply;
}

std::vector<Report> Machine::unreleased_buffers() const {
  std::vector<Report> out;
  for (auto& [pid, p] : kernel_->procs)
    for (const MessageSlot& s : p->mem_->slots())
      if (s.busy)
        out.push_back(Report{pid, 0, "buffer at " + hex(s.addr) + " (" + std::to_string(s.size) + " bytes, " +
                                         (s.reply ? "reply \"" : "request \"") + s.name + "\" from " +
                                         std::to_string(s.peer) + ") never released"});
  return out;
}

void Machine::report_unreleased() {
  for (Report& r : unreleased_buffers()) reports_.push_back(std::move(r));
}

// ---------------------------------------------------------------------------------------------

Process::Process(Machine& m, int pid, ElfImage image)
    : machine_(m), pid_(pid), image_(std::move(image)), meter_(&m.meter_) {}

Process::~Process() {
  // Runs before the members are destroyed, so the engine is closed while mem_ still exists.
  if (uc_) uc_close(uc_);
}

uint32_t Process::symbol(const std::string& name) const {
  const Symbol* s = image_.find(name);
  if (!s) throw GuestError(image_.path() + ": no symbol " + name);
  return s->value;
}

Bytes Process::read(uint32_t addr, uint32_t size) const {
  Bytes out;
  if (!machine_.kernel_->guest_bytes(*this, addr, size, out))
    throw GuestError("read of unmapped memory " + hex(addr) + "+" + std::to_string(size));
  return out;
}

void Process::write(uint32_t addr, const Bytes& bytes) {
  // Goes straight to host memory, so the region's rights are not looked at and the host can write
  // where the guest may not. When a later piece is unmapped, the pieces before it have already
  // been written.
  for (uint32_t done = 0; done < bytes.size();) {
    const Region* r = mem_->find(addr + done);
    if (!r) throw GuestError("write to unmapped memory " + hex(addr + done));
    uint32_t off = addr + done - r->start;
    uint32_t n = std::min<uint32_t>(uint32_t(bytes.size()) - done, r->size - off);
    std::memcpy(r->host + off, bytes.data() + done, n);
    done += n;
  }
}

uint32_t Process::read32(uint32_t addr) const {
  Bytes b = read(addr, 4);
  // The guest is little-endian: bytes 78 56 34 12 in memory give 0x12345678. Put together by
  // shifts, the result does not depend on the host's byte order.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint8_t Process::read8(uint32_t addr) const { return read(addr, 1)[0]; }

void Process::write32(uint32_t addr, uint32_t v) {
  write(addr, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

std::string Process::read_string(uint32_t addr, uint32_t max) const {
  std::string s;
  if (!machine_.kernel_->guest_string(*this, addr, max, s))
    throw GuestError("no string of at most " + std::to_string(max) + " bytes at " + hex(addr));
  return s;
}

bool Process::mapped(uint32_t addr, uint32_t size) const { return mem_->readable(addr, size); }

uint32_t Process::map_scratch(uint32_t pages) {
  uint32_t at = mem_->alloc_scratch(pages);
  if (!at) throw GuestError("no room for " + std::to_string(pages) + " scratch pages");
  return at;
}

// The pointers are borrowed. One to a handler or pthread dies when that thread ends, so the list
// must not be kept across a run.
std::vector<Thread*> Process::threads() const {
  std::vector<Thread*> out;
  for (auto& t : threads_) out.push_back(t.get());
  return out;
}

}  // namespace sim
