// The emulated CPU's engines, their hooks, and its run loop.
#include <algorithm>
#include <cstring>

#include "emulated_cpu.h"
#include "store_path.h"

namespace sim {

namespace {

constexpr int kRegIds[kRegs] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                                UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
constexpr size_t kBlockCacheSize = 4096;  // entries of EmulatedProcess::block_counts_
static_assert(kRead == UC_PROT_READ && kWrite == UC_PROT_WRITE && kExec == UC_PROT_EXEC && kAllRights == UC_PROT_ALL);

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

EmulatedProcess::EmulatedProcess(EmulatedCpu& cpu, Process& p)
    : meter_(&cpu.k.meter()), block_deadline_(&meter_->deadline), cpu_(cpu), p_(p) {
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) throw std::runtime_error("cannot open a Unicorn engine");
}

EmulatedProcess::~EmulatedProcess() {
  uc_context_free(saved_.context);
  uc_close(uc_);
}

bool EngineMemory::map(const Region& r) { return uc_mem_map_ptr(uc_, r.start, r.size, r.perms, r.host) == UC_ERR_OK; }

void EngineMemory::unmap(uint32_t start, uint32_t size) { uc_mem_unmap(uc_, start, size); }

void EngineMemory::forget_code(uint32_t start, uint32_t size) {
  uc_ctl_remove_cache(uc_, start, uint64_t(start) + size);
}

CpuState EmulatedProcess::return_state(const Thread&) const {
  uc_engine* uc = uc_;
  return CpuState{reg(uc, UC_X86_REG_EAX),         reg(uc, UC_X86_REG_EBX),         reg(uc, UC_X86_REG_ECX),
                  reg(uc, UC_X86_REG_EDX),         reg(uc, UC_X86_REG_ESI),         reg(uc, UC_X86_REG_EDI),
                  reg(uc, UC_X86_REG_EBP),         reg(uc, UC_X86_REG_ESP),         reg(uc, UC_X86_REG_EIP),
                  reg(uc, UC_X86_REG_EFLAGS),      reg(uc, UC_X86_REG_CS) & 0xFFFF, reg(uc, UC_X86_REG_DS) & 0xFFFF,
                  reg(uc, UC_X86_REG_SS) & 0xFFFF, reg(uc, UC_X86_REG_ES) & 0xFFFF, reg(uc, UC_X86_REG_FS) & 0xFFFF,
                  reg(uc, UC_X86_REG_GS) & 0xFFFF, reg(uc, UC_X86_REG_CR0),         reg(uc, UC_X86_REG_CR3)};
}

void EmulatedProcess::watch(uint32_t addr) {
  watched_.push_back(addr);
  watch_every_block(true);
}

void EmulatedProcess::save() {
  saved_.watching = watches_every_block();
  saved_.previous_block = previous_block_;
  saved_.lock_return = lock_return_;
  saved_.watched = watched_;
  saved_.entered = entered_;
  saved_.edge_map = edge_map_;
  uc_context_free(saved_.context);
  saved_.context = nullptr;
  if (uc_context_alloc(uc_, &saved_.context) != UC_ERR_OK || uc_context_save(uc_, saved_.context) != UC_ERR_OK)
    throw GuestError("snapshot: cannot keep the processor state of process " + std::to_string(p_.pid()));
}

void EmulatedProcess::restore() {
  watch_every_block(saved_.watching);
  previous_block_ = saved_.previous_block;
  lock_return_ = saved_.lock_return;
  watched_ = saved_.watched;
  entered_ = saved_.entered;
  edge_map_ = saved_.edge_map;
  uc_context_restore(uc_, saved_.context);
}

// A process of its own engine: the hooks, the descriptor table, and for a user process the
// start-up stub that takes it down to privilege level 3.
void EmulatedCpu::open(Process& p, const ProcessOptions& options) {
  auto owned = std::make_unique<EmulatedProcess>(*this, p);
  EmulatedProcess* e = owned.get();
  uc_engine* uc = e->uc_;
  AddressSpace& mem = Machine::Kernel::give(p, std::move(owned));

  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&EmulatedProcess::on_interrupt), e, 1, 0);
  const auto& observers = k.m.observers();
  bool observed = std::any_of(observers.begin(), observers.end(), [](RunObserver* o) { return o->wants_blocks(); });
  auto block_hook = observed ? &EmulatedProcess::on_observed_block : &EmulatedProcess::on_block;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), e, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&EmulatedProcess::on_bad_access), e, 1, 0);

  // Descriptor table before any segment register.
  mem.map(layout::kKernelPage, kPage, UC_PROT_ALL, "kernel");
  uint8_t* kpage = mem.host(layout::kKernelPage, kPage);
  std::memcpy(kpage, kGdt, sizeof kGdt);
  uc_x86_mmr gdtr{};
  gdtr.base = layout::kKernelPage;
  gdtr.limit = sizeof kGdt - 1;
  uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
  uint32_t sel = kKernelData;
  for (int r : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) uc_reg_write(uc, r, &sel);
  sel = kKernelCode;
  uc_reg_write(uc, UC_X86_REG_CS, &sel);
  // The x87 unit as FNINIT leaves it, as a process finds it on any x86 system: every register
  // empty, 64-bit precision. The engine's own start (precision of 24 bits) rounds doubles.
  uint16_t fpu_control = 0x37F, fpu_tags = 0xFFFF;
  uc_reg_write(uc, UC_X86_REG_FPCW, &fpu_control);
  uc_reg_write(uc, UC_X86_REG_FPTAG, &fpu_tags);
  if (!options.privileged) {
    Bytes stub = bootstrap_stub(layout::kKernelPage + kStubOffset);
    std::memcpy(kpage + kStubOffset, stub.data(), stub.size());
    uint32_t esp = layout::kKernelPage + kPage - 16;
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    in_bootstrap = true;
    // The stub ends in its own trap well within any count.
    uc_err err = uc_emu_start(uc, layout::kKernelPage + kStubOffset, 0, 0, k.options().preempt_anywhere ? 1000 : 0);
    in_bootstrap = false;
    if (err != UC_ERR_OK || (reg(uc, UC_X86_REG_CS) & 3) != 3)
      throw std::runtime_error(std::string("cannot enter privilege level 3: ") + uc_strerror(err));
  }
}

// Each turn, the first ready thread runs on its process's engine until its slice ends, it
// blocks or ends in a kernel call, or it faults.
RunResult EmulatedCpu::run() {
  Machine::Meter& meter = k.meter();
  const MachineOptions& o = k.options();
  uint64_t start = meter.instructions;
  k.stop_loop = false;
  k.budget_spent = false;
  k.deadlocked = false;
  RunResult r;
  while (!k.stop_loop) {
    if (meter.instructions >= o.instruction_budget) {
      k.budget_spent = true;
      break;
    }
    if (k.m.run_control) k.m.run_control->between_slices();
    k.run_posted();
    Thread* t = k.take_ready();
    if (!t) {
      if (k.m.run_control && k.m.run_control->wait_when_idle()) continue;
      if (k.work_posted) continue;
      break;
    }
    Process& p = *t->proc;
    uc_engine* uc = of(p).uc_;
    t->state = Thread::State::running;
    Machine::Kernel::loaded(p) = t;
    load_regs(uc, *t, false);
    begin_slice();
    uc_err e;
    {
      RunningSpace running(Machine::Kernel::memory(p));
      e = uc_emu_start(uc, t->regs[EIP], 0, 0, engine_count());
    }
    after_engine_stop(p, e);
    if (k.budget_spent || k.deadlocked) break;
  }
  r.instructions = meter.instructions - start;
  if (k.stop_loop) r.end = RunResult::End::call_done;
  else if (k.budget_spent) r.end = RunResult::End::budget;
  else if (k.deadlocked) r.end = RunResult::End::deadlock;
  else r.end = RunResult::End::idle;
  return r;
}

// The engine stopped: by a kernel call that switched away from it, by preemption, by the
// budget, or by a fault or a return to one of the kernel's return addresses.
void EmulatedCpu::after_engine_stop(Process& p, uc_err e) {
  Thread* t = p.running_thread();
  if (!t) return;  // the hook already switched the thread away or ended it
  uc_engine* uc = of(p).uc_;
  uint32_t eip = reg(uc, UC_X86_REG_EIP);
  if (e == UC_ERR_OK) {
    if (t->state == Thread::State::running) {
      save_regs(uc, *t);
      // A slice that ends anywhere ends here; at block boundaries slice_over has looked.
      if (!(k.options().preempt_anywhere && k.spun_for_good(p, *t))) k.make_ready(t);
    }
    Machine::Kernel::loaded(p) = nullptr;
    return;
  }
  save_regs(uc, *t);  // for a return to the kernel, and the fault's backtrace
  if (e == UC_ERR_FETCH_UNMAPPED && k.returned_to_kernel(p, t, eip)) return;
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
  k.kill(p, t, what, eip, bad_address);
  // Unicorn stops a refused load or store at the start of its translated block.
  if (e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_WRITE_PROT || e == UC_ERR_READ_PROT)
    k.faults().back().in_block = true;
}

// Runs before every translated block: the one hook on the hot path, kept to a cache lookup,
// an addition and a comparison, with everything else out of line.
void EmulatedProcess::on_block(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  EmulatedProcess& e = *static_cast<EmulatedProcess*>(user);
  const BlockCount& c = e.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
  if (c.addr != uint32_t(address)) [[unlikely]]
    return on_new_block(uc, address, e);
  Machine::Meter& meter = *e.meter_;
  meter.instructions += c.icount;
  if (meter.instructions >= *e.block_deadline_) [[unlikely]]
    return after_block_count(e, address);
}

// The block hook of a process made while an observer wanted blocks: the machine's own count,
// then the same instructions told to each such observer.
void EmulatedProcess::on_observed_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  EmulatedProcess& e = *static_cast<EmulatedProcess*>(user);
  uint64_t before = e.meter_->instructions;
  on_block(uc, address, size, user);
  uint32_t esp = reg(uc, UC_X86_REG_ESP);
  for (RunObserver* o : e.cpu_.k.m.observers())
    if (o->wants_blocks())
      o->block_ran(e.p_, e.p_.running_thread(), uint32_t(address), esp, e.meter_->instructions - before);
}

void EmulatedProcess::on_new_block(uc_engine* uc, uint64_t address, EmulatedProcess& e) {
  if (uint32_t(address) == e.lock_return_) {  // one instruction, never cached: every take is seen
    static int ids[] = {UC_X86_REG_ESP, UC_X86_REG_EBP};
    uint32_t esp = 0, ebp = 0;
    void* vals[] = {&esp, &ebp};
    uc_reg_read_batch(uc, ids, vals, 2);
    e.cpu_.k.lock_taken(e.p_, esp, ebp);
    if (e.blocks_) e.record_block(uint32_t(address), 1);  // the helper's ret
    e.meter_->instructions += 1;
    return after_block_count(e, address);
  }
  BlockCount& c = e.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
  uc_tb tb{};
  c.addr = uint32_t(address);
  c.icount = uc_ctl_request_cache(uc, address, &tb) == UC_ERR_OK && tb.icount ? tb.icount : 1;
  if (e.blocks_) e.record_block(uint32_t(address), tb.size);
  e.meter_->instructions += c.icount;
  after_block_count(e, address);
}

void EmulatedProcess::after_block_count(EmulatedProcess& e, uint64_t address) {
  if (!e.watched_.empty() && std::count(e.watched_.begin(), e.watched_.end(), uint32_t(address)))
    e.entered_.push_back(uint32_t(address));
  if (e.edge_map_) e.count_edge(uint32_t(address));
  if (e.meter_->instructions >= e.meter_->deadline) e.cpu_.slice_over(e.p_);
}

// Sets when the thread that takes the processor now must give it up.
void EmulatedCpu::begin_slice() {
  Machine::Meter& meter = k.meter();
  const MachineOptions& o = k.options();
  if (o.preempt_anywhere) meter.deadline = o.instruction_budget;
  else meter.deadline = std::min(o.instruction_budget, meter.instructions + k.next_slice());
}

void EmulatedCpu::slice_over(Process& p) {
  if (in_bootstrap || !p.running_thread() || spun_for_good(p, *p.running_thread())) return;
  if (k.meter().instructions >= k.options().instruction_budget) {
    k.budget_spent = true;
    uc_emu_stop(of(p).uc_);
  } else if (k.ready.empty()) {
    begin_slice();
  } else {
    uc_emu_stop(of(p).uc_);
  }
}

// The spin-lock watch's look at the end of a slice, the thread's registers taken off the
// engine for it; the engine stops when it has seen enough.
bool EmulatedCpu::spun_for_good(Process& p, Thread& t) {
  save_regs(of(p).uc_, t);
  if (!k.spun_for_good(p, t)) return false;
  uc_emu_stop(of(p).uc_);
  return true;
}

bool EmulatedProcess::on_bad_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  static_cast<EmulatedProcess*>(user)->cpu_.bad_address = uint32_t(address);
  return false;
}

void EmulatedProcess::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  EmulatedProcess& e = *static_cast<EmulatedProcess*>(user);
  EmulatedCpu& cpu = e.cpu_;
  if (cpu.in_bootstrap) {
    uc_emu_stop(uc);
    return;
  }
  Thread* t = e.p_.running_thread();
  if (intno != kKernelCallVector) {
    uint32_t eip = reg(uc, UC_X86_REG_EIP);
    if (t) save_regs(uc, *t);  // the backtrace starts from them
    cpu.k.kill(e.p_, t, exception_name(intno), eip);
    uc_emu_stop(uc);
    return;
  }
  cpu.kernel_call(e.p_, *t);
}

void EmulatedCpu::kernel_call(Process& p, Thread& t) {
  uc_engine* uc = of(p).uc_;
  save_regs(uc, t);
  After after = k.take_call(p, t);
  if (!p.alive()) {
    uc_emu_stop(uc);
    return;
  }
  if (after == After::resume) {
    k.notify([&](RunObserver& o) { o.kernel_call_ended(t); });
    static int out[] = {UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDI};
    void* vals[] = {&t.regs[EBX], &t.regs[ECX], &t.regs[EDI]};
    uc_reg_write_batch(uc, out, vals, 3);
    return;
  }
  if (after == After::stop) {
    uc_emu_stop(uc);
    return;
  }
  switch_away(p);
}

// The calling thread has blocked or ended. Another thread of the same process takes the
// engine at once; a thread of another process needs the loop.
void EmulatedCpu::switch_away(Process& p) {
  Thread*& loaded = Machine::Kernel::loaded(p);
  loaded = nullptr;
  auto& ready = k.ready;
  if (!ready.empty() && ready.front()->proc == &p && !k.stop_loop &&
      !(k.m.run_control && k.m.run_control->holds(*ready.front()))) {
    Thread* next = ready.front();
    ready.pop_front();
    next->state = Thread::State::running;
    loaded = next;
    begin_slice();
    load_regs(of(p).uc_, *next, true);
    return;
  }
  uc_emu_stop(of(p).uc_);
}

}  // namespace sim
