// The scheduler and the engine hooks: processes, threads, the run loop and what happens
// before every block and at every interrupt.
#include "kernel.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace sim {

namespace {

constexpr int kRegIds[kRegs] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                                UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
constexpr size_t kBlockCacheSize = 4096;  // entries of Process::block_counts_

// The descriptor table every address space carries: kernel code and data, user code and
// data, all flat. The accessed bits are set so that loading a selector never writes here.
constexpr uint64_t kGdt[] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull, 0x00CFFB000000FFFFull,
                             0x00CFF3000000FFFFull};
constexpr uint32_t kStubOffset = 0x100;

// Runs once in a user address space at privilege level 0: loads the user data selectors and
// returns to level 3 through iret, where it traps back to the kernel.
Bytes bootstrap_stub(uint32_t at) {
  uint32_t trap = at + 31;
  // One instruction a line.
  // clang-format off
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
  // clang-format on
  return b;
}

}  // namespace

// The processor's exceptions by vector, as both machines name them.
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

int64_t Machine::Kernel::next_slice() {
  if (!m.options_.seed) return m.options_.slice;
  std::uniform_int_distribution<int64_t> d(m.options_.slice_min, m.options_.slice_max);
  return d(rng);
}

void Machine::Kernel::trace(const Process& p, const Thread* t, const std::string& line) {
  if (!m.options_.trace) return;
  std::string s = "[p" + std::to_string(p.pid_) + " t" + std::to_string(t ? t->tid : 0) + "] " + line;
  if (m.trace_sink) m.trace_sink(s);
  else fprintf(stderr, "%s\n", s.c_str());
}

void Machine::Kernel::trace_native(int pid, const std::string& line) {
  if (!m.options_.trace) return;
  std::string s = "[p" + std::to_string(pid) + " native] " + line;
  if (m.trace_sink) m.trace_sink(s);
  else fprintf(stderr, "%s\n", s.c_str());
}

std::string Machine::Kernel::describe(const std::string& name, int server, bool reply, const Bytes& b) {
  std::string s = std::to_string(b.size()) + " bytes";
  if (m.describe_message) {
    std::string fields = m.describe_message(name, server, reply, b);
    if (!fields.empty()) s += ": " + fields;
  }
  return s;
}

void Machine::Kernel::report(const Process& p, const Thread* t, const std::string& text) {
  m.reports_.push_back(Report{p.pid_, t ? t->tid : 0, text});
  trace(p, t, "report: " + text);
}

std::unique_ptr<Process> Machine::Kernel::make_process(int pid, ElfImage image, ProcessOptions options) {
  std::unique_ptr<Process> p(new Process(m, pid, std::move(image)));
  if (native()) {
    if (options.privileged) throw GuestError("ring-0 code (a privileged process) needs the emulated machine");
    p->page_budget = options.page_budget;
    open_native(*p);
    return p;
  }
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw std::runtime_error("cannot open a Unicorn engine");
  p->uc_ = uc;
  p->mem_ = std::make_unique<Process::Memory>(uc);
  p->page_budget = options.page_budget;

  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), p.get(), 1, 0);
  auto block_hook = m.profile ? &on_profiled_block : &on_block;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), p.get(), 1, 0);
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
    if (e != UC_ERR_OK || (reg(uc, UC_X86_REG_CS) & 3) != 3)
      throw std::runtime_error(std::string("cannot enter privilege level 3: ") + uc_strerror(e));
  }
  return p;
}

Thread* Machine::Kernel::new_thread(Process& p, Thread::Role role, uint32_t eip, const std::vector<uint32_t>& args,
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
  uint32_t esp = (top - 4 * uint32_t(args.size())) & ~15u;
  for (size_t i = 0; i < args.size(); ++i) p.write32(esp + 4 * uint32_t(i), args[i]);
  esp -= 4;
  p.write32(esp, return_to);
  t->regs[ESP] = esp;
  t->regs[EIP] = eip;
  t->regs[EFLAGS] = 0x202;
  Thread* raw = t.get();
  p.threads_.push_back(std::move(t));
  notify([&](RunObserver& o) { o.thread_began(*raw); });
  make_ready(raw);
  return raw;
}

void Machine::Kernel::make_ready(Thread* t) {
  t->state = Thread::State::ready;
  ready.push_back(t);
  notify([&](RunObserver& o) { o.kernel_call_ended(*t); });
}

// The thread is gone; handler and pthread records go with it, so long runs stay flat.
void Machine::Kernel::end_thread(Thread* t) {
  Process& p = *t->proc;
  if (t->serving && !t->serving->answered)
    report(p, t, "handler for \"" + t->serving->name + "\" ended without rpc_return; its caller waits for good");
  if (m.options_.trace) trace(p, t, "thread ends");
  notify([&](RunObserver& o) { o.thread_ended(*t); });
  t->state = Thread::State::exited;
  if (p.native_) p.native_->end(*t);
  if (t->stack) p.mem_->release_stack(t->stack);
  t->stack = 0;
  if (p.loaded_ == t) p.loaded_ = nullptr;
  if (t->role == Thread::Role::handler || t->role == Thread::Role::pthread) {
    auto it = std::find_if(p.threads_.begin(), p.threads_.end(), [&](auto& u) { return u.get() == t; });
    if (it != p.threads_.end()) p.threads_.erase(it);
  }
}

void Machine::Kernel::kill(Process& p, Thread* t, const std::string& what, uint32_t eip, uint32_t address) {
  m.faults_.push_back(Fault{p.pid_, t ? t->tid : 0, what, eip, p.image_.symbolize(eip), address});
  trace(p, t, "fault: " + m.faults_.back().message());
  p.alive_ = false;
  if (p.native_) p.native_->kill();
  ready.erase(std::remove_if(ready.begin(), ready.end(), [&](Thread* u) { return u->proc == &p; }), ready.end());
  for (auto& u : p.threads_) {
    if (u->state != Thread::State::exited) notify([&](RunObserver& o) { o.thread_ended(*u); });
    if (u->stack) p.mem_->release_stack(u->stack);
    u->stack = 0;
    u->state = Thread::State::exited;
  }
  p.loaded_ = nullptr;
  if (awaited && awaited->proc == &p) stop_loop = true;
}

RunResult Machine::Kernel::run() {
  if (native()) return run_native();
  uint64_t start = m.meter_.instructions;
  stop_loop = false;
  budget_spent = false;
  deadlocked = false;
  RunResult r;
  while (!stop_loop) {
    if (m.meter_.instructions >= m.options_.instruction_budget) {
      budget_spent = true;
      break;
    }
    if (m.run_control) m.run_control->between_slices();
    Thread* t = take_ready();
    if (!t) {
      if (m.run_control && m.run_control->wait_when_idle()) continue;
      break;
    }
    Process& p = *t->proc;
    t->state = Thread::State::running;
    p.loaded_ = t;
    load_regs(p.uc_, *t, false);
    begin_slice();
    uc_err e = uc_emu_start(p.uc_, t->regs[EIP], 0, 0, engine_count());
    after_engine_stop(p, e);
    if (budget_spent || deadlocked) break;
  }
  r.instructions = m.meter_.instructions - start;
  if (stop_loop) r.end = RunResult::End::call_done;
  else if (budget_spent) r.end = RunResult::End::budget;
  else if (deadlocked) r.end = RunResult::End::deadlock;
  else r.end = RunResult::End::idle;
  return r;
}

// The first ready thread that a debugger does not hold back.
Thread* Machine::Kernel::take_ready() {
  auto it = ready.begin();
  if (m.run_control)
    while (it != ready.end() && m.run_control->holds(**it)) ++it;
  if (it == ready.end()) return nullptr;
  Thread* t = *it;
  ready.erase(it);
  return t;
}

// The engine stopped: by a kernel call that switched away from it, by preemption, by the
// budget, or by a fault or a return to one of the kernel's return addresses.
void Machine::Kernel::after_engine_stop(Process& p, uc_err e) {
  Thread* t = p.loaded_;
  if (!t) return;  // the hook already switched the thread away or ended it
  uint32_t eip = reg(p.uc_, UC_X86_REG_EIP);
  if (e == UC_ERR_OK) {
    if (t->state == Thread::State::running) {
      save_regs(p.uc_, *t);
      // A slice that ends anywhere ends here; at block boundaries slice_over has looked.
      if (!(m.options_.preempt_anywhere && spun_for_good(p, *t, false))) make_ready(t);
    }
    p.loaded_ = nullptr;
    return;
  }
  if (e == UC_ERR_FETCH_UNMAPPED) {
    save_regs(p.uc_, *t);
    if (returned_to_kernel(p, t, eip)) return;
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

// A return to one of the kernel's return addresses, the thread's registers in t->regs.
bool Machine::Kernel::returned_to_kernel(Process& p, Thread* t, uint32_t eip) {
  switch (eip) {
    case layout::kCallReturn: call_returned(p, t); return true;
    case layout::kThreadReturn: end_thread(t); return true;
    case layout::kHandlerReturn:
      report(p, t,
             "handler for \"" + (t->serving ? t->serving->name : std::string("?")) +
                 "\" returned instead of ending its thread with pthread_exit");
      end_thread(t);
      return true;
  }
  return false;
}

void Machine::Kernel::call_returned(Process& p, Thread* t) {
  CpuState& s = m.last_return_;
  uc_engine* uc = p.uc_;
  if (!uc) {
    const uint32_t* r = t->regs;
    s = CpuState{r[EAX],
                 r[EBX],
                 r[ECX],
                 r[EDX],
                 r[ESI],
                 r[EDI],
                 r[EBP],
                 r[ESP],
                 r[EIP],
                 r[EFLAGS],
                 native::kGuestCodeSelector,
                 native::kGuestDataSelector,
                 native::kGuestDataSelector,
                 native::kGuestDataSelector,
                 0,
                 0,
                 0,
                 0};
  } else
    s = CpuState{reg(uc, UC_X86_REG_EAX),         reg(uc, UC_X86_REG_EBX),         reg(uc, UC_X86_REG_ECX),
                 reg(uc, UC_X86_REG_EDX),         reg(uc, UC_X86_REG_ESI),         reg(uc, UC_X86_REG_EDI),
                 reg(uc, UC_X86_REG_EBP),         reg(uc, UC_X86_REG_ESP),         reg(uc, UC_X86_REG_EIP),
                 reg(uc, UC_X86_REG_EFLAGS),      reg(uc, UC_X86_REG_CS) & 0xFFFF, reg(uc, UC_X86_REG_DS) & 0xFFFF,
                 reg(uc, UC_X86_REG_SS) & 0xFFFF, reg(uc, UC_X86_REG_ES) & 0xFFFF, reg(uc, UC_X86_REG_FS) & 0xFFFF,
                 reg(uc, UC_X86_REG_GS) & 0xFFFF, reg(uc, UC_X86_REG_CR0),         reg(uc, UC_X86_REG_CR3)};
  t->call_result = s.eax;
  end_thread(t);
  if (t == awaited) stop_loop = true;
}

// Runs before every translated block: the one hook on the hot path, kept to a cache lookup,
// an addition and a comparison, with everything else out of line.
void Machine::Kernel::on_block(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  Process& p = *static_cast<Process*>(user);
  const Process::BlockCount& c = p.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
  if (c.addr != uint32_t(address)) [[unlikely]]
    return on_new_block(uc, address, p);
  Machine::Meter& meter = *p.meter_;
  meter.instructions += c.icount;
  if (meter.instructions >= meter.deadline || p.watching_) [[unlikely]]
    return after_block_count(p, address);
}

void Machine::Kernel::on_new_block(uc_engine* uc, uint64_t address, Process& p) {
  if (uint32_t(address) == p.lock_return_) {  // one instruction, never cached: every take is seen
    p.machine_.kernel_->lock_taken(p);
    if (p.blocks_) record_block(p, uint32_t(address), 1);  // the helper's ret
    p.meter_->instructions += 1;
    return after_block_count(p, address);
  }
  Process::BlockCount& c = p.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
  uc_tb tb{};
  c.addr = uint32_t(address);
  c.icount = uc_ctl_request_cache(uc, address, &tb) == UC_ERR_OK && tb.icount ? tb.icount : 1;
  if (p.blocks_) record_block(p, uint32_t(address), tb.size);
  p.meter_->instructions += c.icount;
  after_block_count(p, address);
}

void Machine::Kernel::after_block_count(Process& p, uint64_t address) {
  if (p.watching_ && std::count(p.watched_.begin(), p.watched_.end(), uint32_t(address)))
    p.entered_.push_back(uint32_t(address));
  if (p.edge_map_) count_edge(p, uint32_t(address));
  if (p.meter_->instructions >= p.meter_->deadline) p.machine_.kernel_->slice_over(p);
}

// Sets when the thread that takes the processor now must give it up.
void Machine::Kernel::begin_slice() {
  if (m.options_.preempt_anywhere) m.meter_.deadline = m.options_.instruction_budget;
  else m.meter_.deadline = std::min(m.options_.instruction_budget, m.meter_.instructions + next_slice());
}

void Machine::Kernel::slice_over(Process& p) {
  if (in_bootstrap || !p.loaded_ || spun_for_good(p, *p.loaded_, true)) return;
  if (m.meter_.instructions >= m.options_.instruction_budget) {
    budget_spent = true;
    uc_emu_stop(p.uc_);
  } else if (ready.empty()) {
    begin_slice();
  } else {
    uc_emu_stop(p.uc_);
  }
}

bool Machine::Kernel::on_bad_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  Kernel& k = *static_cast<Process*>(user)->machine_.kernel_;
  k.bad_address = uint32_t(address);
  return false;
}

void Machine::Kernel::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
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

// A NUL-terminated guest string of at most max bytes; false when it is unmapped or longer.
bool Machine::Kernel::guest_string(const Process& p, uint32_t addr, uint32_t max, std::string& out) {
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
bool Machine::Kernel::guest_bytes(const Process& p, uint32_t addr, uint32_t size, Bytes& out) {
  out.clear();
  if (size == 0) return true;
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

Process* Machine::Kernel::process(int pid) {
  auto it = procs.find(pid);
  return it == procs.end() ? nullptr : it->second.get();
}

}  // namespace sim
