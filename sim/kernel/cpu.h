// The one line between the kernel and what runs guest code. The kernel talks to a CPU only
// through GuestCpu and each process's ProcessCpu; a CPU calls back into the kernel at its events
// (Machine::Kernel's take_call, returned_to_kernel, kill, spun_for_good, lock_taken), so the
// emulated CPU can serve a kernel call inside its engine's hook and switch threads without
// leaving the engine. Everything a CPU keeps (engines, host processes, hooks, its own loops) is
// behind these two classes; a new CPU is a folder under cpu/ and a line in cpu/cpus.cc.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "machine/memory.h"

namespace sim {

// What a CPU can do beyond running guest code. The kernel, the front door and the tools ask
// these rather than which CPU it is.
struct CpuCapabilities {
  bool counts_instructions = false;  // exact counts: budgets, seeded slices, replayable runs
  bool preempts_anywhere = false;    // slices that end at any instruction
  bool privileged_code = false;      // processes at privilege level 0
  bool watches = false;              // entries into code, memory watchpoints, every lock take seen
  bool snapshots = false;            // Machine::snapshot() and reset()
  bool records_blocks = false;       // guest blocks, edges, compares and per-block profiles
};

// The x87 unit as gdb shows it: the stack st0 (the top) to st7 in the 80-bit format, and the
// control, status and tag words with the last instruction's and operand's addresses.
struct FloatRegisters {
  uint8_t st[8][10] = {};
  uint32_t fctrl = 0, fstat = 0, ftag = 0, fiseg = 0, fioff = 0, foseg = 0, fooff = 0, fop = 0;
};

// A debugger's hold on one process, through a CPU that watches.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Before each instruction of the process: true stops the CPU before it, the instruction undone.
  virtual bool before_instruction(uint32_t address) = 0;
  // An access of the process to a watched range, before it is done.
  virtual void before_access(uint32_t address, uint32_t size, bool write) = 0;
};

// One process's part of a CPU: the memory behind its address space as the CPU maps it, and
// what runs its threads.
class ProcessCpu : public MemoryBacking {
 public:
  // The thread leaves guest code for good.
  virtual void end(Thread&) {}
  // The process stops at once.
  virtual void kill() {}
  // The registers of t, whose called function has just returned (t.regs saved).
  virtual CpuState return_state(const Thread& t) const = 0;
  // The image's segments as this CPU loads them.
  virtual std::vector<Segment> segments(const ElfImage& image) const { return image.segments(); }
  // Kernel calls so far: through a gate, and trapped.
  virtual uint64_t gate_calls() const { return 0; }
  virtual uint64_t trapped_calls() const { return 0; }
  virtual bool counts_kernel_calls() const { return false; }

  // With CpuCapabilities::watches: every entry into the code at addr noted in entered(), and
  // every run of the instruction at addr (0: none) told to the kernel's spin-lock watch.
  virtual void watch(uint32_t addr);
  virtual const std::vector<uint32_t>& entered() const;
  virtual void watch_lock_return(uint32_t) {}
  // Every instruction told to w (null: to none any more); accesses of [begin, last] told to w
  // until the watch returned is dropped. And the registers of the thread on the processor, as
  // they are at a stop, taken into t.regs.
  virtual void follow(Watcher* w);
  virtual uintptr_t watch_access(uint32_t begin, uint32_t last, bool reads, bool writes, Watcher& w);
  virtual void drop_watch(uintptr_t) {}
  virtual void take_registers(Thread&) const {}
  // The x87 state of t, at a stop; false where the CPU cannot tell.
  virtual bool float_registers(const Thread&, FloatRegisters&) const { return false; }
  // With CpuCapabilities::records_blocks. Without, edges and blocks go unrecorded.
  virtual void record_edges(uint8_t*) {}
  virtual void record_compares(Process::CompareSink sink);
  virtual void record_blocks(std::map<uint32_t, uint32_t>*) {}

  // With CpuCapabilities::snapshots: the process's processor as it is now, and put back.
  virtual void save() {}
  virtual void restore() {}
};

class GuestCpu {
 public:
  virtual ~GuestCpu() = default;
  virtual CpuCapabilities capabilities() const = 0;
  // Gives p its processor and its memory, for a process of these options.
  virtual void open(Process& p, const ProcessOptions& options) = 0;
  // Runs the ready threads until the awaited call returns, nothing can run, the budget or
  // the time runs out, or every thread spins on a lock for good.
  virtual RunResult run() = 0;
  // The kernel has read these bytes of guest memory out, to copy them elsewhere.
  virtual void kernel_read(const uint8_t*, uint32_t) {}
  // Copies a reply of size bytes into the caller's memory, where its thread reads it next; the
  // two do not overlap.
  virtual void copy_reply(uint8_t* to, const uint8_t* from, uint32_t size) { std::memcpy(to, from, size); }
  // Machine::reset(): what the CPU keeps of the last run goes.
  virtual void restored() {}
};

// The CPU that MachineOptions::cpu names; what a CPU of a kind can do, asked before a machine
// is made; and whether this host can run it, and why not where it cannot (cpu/cpus.cc).
std::unique_ptr<GuestCpu> make_cpu(Machine::Kernel& kernel, const MachineOptions& options);
CpuCapabilities capabilities_of(Cpu kind);
bool cpu_available(Cpu kind, std::string* why = nullptr);

}  // namespace sim
