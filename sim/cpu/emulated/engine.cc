// The emulated CPU: every process one Unicorn engine, whose memory map is its address space,
// its threads switched inside the kernel-call hook and the loop switching between engines.
// Time is counted in guest instructions only, at block boundaries by the block hook (or by
// Unicorn itself when slices may end at any instruction), so a run is a pure function of its
// images, inputs and seed.
#include <algorithm>
#include <cstring>

#include "kernel.h"
#include "store_path.h"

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

// A process of its own engine: the hooks, the descriptor table, and for a user process the
// start-up stub that takes it down to privilege level 3.
void Machine::Kernel::open_emulated(Process& p, const ProcessOptions& options) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK) throw std::runtime_error("cannot open a Unicorn engine");
  p.uc_ = uc;
  p.mem_ = std::make_unique<Process::Memory>(uc);

  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), &p, 1, 0);
  auto block_hook = m.profile ? &on_profiled_block : &on_block;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), &p, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_bad_access), &p, 1, 0);

  // Descriptor table before any segment register.
  p.mem_->map(layout::kKernelPage, kPage, UC_PROT_ALL, "kernel");
  uint8_t* kpage = p.mem_->host(layout::kKernelPage, kPage);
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
}

// Each turn, the first ready thread runs on its process's engine until its slice ends, it
// blocks or ends in a kernel call, or it faults.
RunResult Machine::Kernel::run_emulated() {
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
    uc_err e;
    {
      RunningSpace running(*p.mem_);
      e = uc_emu_start(p.uc_, t->regs[EIP], 0, 0, engine_count());
    }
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

// Runs before every translated block: the one hook on the hot path, kept to a cache lookup,
// an addition and a comparison, with everything else out of line.
void Machine::Kernel::on_block(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  Process& p = *static_cast<Process*>(user);
  const Process::BlockCount& c = p.block_counts_[(address >> 1) & (kBlockCacheSize - 1)];
  if (c.addr != uint32_t(address)) [[unlikely]]
    return on_new_block(uc, address, p);
  Machine::Meter& meter = *p.meter_;
  meter.instructions += c.icount;
  if (meter.instructions >= *p.block_deadline_) [[unlikely]]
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
  if (!p.watched_.empty() && std::count(p.watched_.begin(), p.watched_.end(), uint32_t(address)))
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

}  // namespace sim
