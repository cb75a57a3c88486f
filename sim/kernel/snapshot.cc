// The machine's snapshot and its reset: boot once, then put everything back between runs
// instead of building a new machine, whose engines would translate every block again.
#include <algorithm>

#include "kernel.h"

namespace sim {

namespace {

// One process as it stood at the snapshot. The threads are copies by value, so they keep their
// registers and state while the live ones run on. p only points at the process, which the kernel
// owns, and reset() needs it to be there still.
struct SavedProcess {
  Process* p = nullptr;
  int pid = 0;
  bool alive = false, started = false, marked_init = false;
  uint32_t exit_code = 0, pages_allocated = 0, page_budget = 0;
  int next_tid = 0;
  std::map<std::string, uint32_t> handlers;
  std::vector<Thread> threads;
};

}  // namespace

// What snapshot() copies out of the kernel and the machine. Apart from phys, guest memory and CPU
// state are not in here: each process's mem_ and cpu_ are told to save their own.
struct Machine::Saved {
  std::vector<SavedProcess> processes;
  std::map<int, Process*> procs;
  std::map<uint32_t, Process*> spaces;
  std::map<int, NativeService*> natives;
  std::vector<std::pair<Process*, size_t>> ready;  // a thread by its place in its process
  std::map<const Process*, Kernel::LockHelper> lock_helpers;
  bool deadlocked = false;
  uint32_t next_space = 0;
  int next_pid = 0;
  std::mt19937_64 rng;
  std::vector<uint8_t> phys;
  MachineOptions options;
  std::vector<Fault> faults;
  std::vector<Report> reports;
  std::string serial;
  Meter meter;
  std::vector<KernelCall> kernel_calls;
  CpuState last_return{};
};

void Machine::snapshot() {
  Kernel& k = *kernel_;
  if (!k.can.snapshots) throw GuestError("snapshot: the native machine keeps none");
  std::vector<Process*> all;
  for (auto& [pid, p] : k.procs) all.push_back(p.get());
  for (auto& [handle, p] : k.spaces) all.push_back(p.get());
  if (k.awaited) throw GuestError("snapshot: a call is running");
  // A copied Thread would share its RpcExchange with the live one, and reset() could not make an
  // answered exchange open again. So while a caller waits or a handler still owes its answer, the
  // snapshot is refused before anything is saved.
  for (Process* p : all)
    for (auto& t : p->threads_)
      if (t->state == Thread::State::running || t->state == Thread::State::waiting_reply ||
          (t->serving && !t->serving->answered))
        throw GuestError("snapshot: process " + std::to_string(p->pid_) + " has a request in flight");
  for (auto& [pid, service] : k.natives) service->save_state();

  auto s = std::make_shared<Saved>();
  for (Process* p : all) {
    SavedProcess& sp = s->processes.emplace_back();
    sp.p = p;
    sp.pid = p->pid_;
    sp.alive = p->alive_;
    sp.started = p->started_;
    sp.marked_init = p->marked_init_;
    sp.exit_code = p->exit_code_;
    sp.pages_allocated = p->pages_allocated_;
    sp.page_budget = p->page_budget;
    sp.next_tid = p->next_tid_;
    sp.handlers = p->handlers_;
    for (auto& t : p->threads_) sp.threads.push_back(*t);
    p->cpu_->save();
    p->mem_->save();
  }
  for (auto& [pid, p] : k.procs) s->procs[pid] = p.get();
  for (auto& [handle, p] : k.spaces) s->spaces[handle] = p.get();
  for (Thread* t : k.ready) {
    // ready holds pointers, but reset() builds new Thread objects at new addresses. The index
    // survives that, because the copies are taken in the order of threads_: the third thread is
    // stored as 2 and found again at threads_[2].
    auto& threads = t->proc->threads_;
    auto at = std::find_if(threads.begin(), threads.end(), [&](auto& u) { return u.get() == t; });
    s->ready.emplace_back(t->proc, size_t(at - threads.begin()));
  }
  for (auto& [p, helper] : k.lock_helpers) s->lock_helpers.emplace(p, *helper);
  s->deadlocked = k.deadlocked;
  s->natives = k.natives;
  s->next_space = k.next_space;
  s->next_pid = k.next_pid;
  s->rng = k.rng;
  s->phys = k.phys;
  s->options = options_;
  s->faults = faults_;
  s->reports = reports_;
  s->serial = serial_;
  s->meter = meter_;
  s->kernel_calls = kernel_calls_;
  s->last_return = last_return_;
  saved_ = std::move(s);
}

void Machine::reset() {
  if (!saved_) throw GuestError("reset: no snapshot");
  Kernel& k = *kernel_;
  Saved& s = *saved_;
  // Every process goes back under the pid or handle it had; those made since end here.
  std::map<Process*, std::unique_ptr<Process>> owners;
  // Both maps are emptied into one keyed by address, because a space may have become a process
  // since: create_proc moves it from spaces to procs. Here it goes back under its old handle.
  for (auto& [pid, p] : k.procs) owners[p.get()] = std::move(p);
  for (auto& [handle, p] : k.spaces) owners[p.get()] = std::move(p);
  k.procs.clear();
  k.spaces.clear();
  for (auto& [pid, p] : s.procs) k.procs[pid] = std::move(owners.at(p));
  for (auto& [handle, p] : s.spaces) k.spaces[handle] = std::move(owners.at(p));
  owners.clear();

  for (SavedProcess& sp : s.processes) {
    Process& p = *sp.p;
    p.pid_ = sp.pid;
    p.alive_ = sp.alive;
    p.started_ = sp.started;
    p.marked_init_ = sp.marked_init;
    p.exit_code_ = sp.exit_code;
    p.pages_allocated_ = sp.pages_allocated;
    p.page_budget = sp.page_budget;
    p.next_tid_ = sp.next_tid;
    p.handlers_ = sp.handlers;
    p.threads_.clear();
    for (const Thread& t : sp.threads) p.threads_.push_back(std::make_unique<Thread>(t));
    p.loaded_ = nullptr;
    p.mem_->restore();
    p.cpu_->restore();
  }
  k.ready.clear();
  for (auto& [p, at] : s.ready) k.ready.push_back(p->threads_[at].get());
  k.lock_helpers.clear();  // those of processes made since went with them
  for (auto& [p, helper] : s.lock_helpers) k.lock_helpers[p] = std::make_unique<Kernel::LockHelper>(helper);
  k.deadlocked = s.deadlocked;
  // The map goes back first, so a service added since the snapshot drops out and is not asked to
  // restore a state it did not save.
  k.natives = s.natives;
  for (auto& [pid, service] : k.natives) service->restore_state();
  k.next_space = s.next_space;
  k.next_pid = s.next_pid;
  k.rng = s.rng;
  if (k.phys != s.phys) k.phys = s.phys;
  k.stop_loop = k.budget_spent = false;
  k.cpu->restored();
  // Faults, reports, serial output and the meter go back as well, so whatever a caller wants from
  // the last run must be read before the reset.
  options_ = s.options;
  faults_ = s.faults;
  reports_ = s.reports;
  serial_ = s.serial;
  meter_ = s.meter;
  kernel_calls_ = s.kernel_calls;
  last_return_ = s.last_return;
}

}  // namespace sim
