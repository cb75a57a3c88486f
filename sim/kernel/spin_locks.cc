// The spin-lock watch: a run in which every thread that could run spins in its image's
// __pthread_spin_lock_helper on a lock that nobody has taken or released for kDeadlockStretch
// instructions ends with a report instead of spending its budget.
//
// Nothing of it sits in the CPU's hot path. A CPU that watches code tells of each run of the
// helper's one return, a take of a lock (which thread, from where); threads are looked at
// where their slices end, and only a thread found inside the helper costs more than a range
// check. A CPU that counts nothing looks at its running threads itself and asks spins().
#include <algorithm>
#include <cstring>

#include "kernel.h"

namespace sim {

namespace {

bool word(const AddressSpace& mem, uint32_t addr, uint32_t& out) {
  const uint8_t* b = mem.host(addr, 4);
  if (!b) return false;
  std::memcpy(&out, b, 4);
  return true;
}

// The return addresses of a thread inside the helper, innermost first: the helper's own, then
// two more up the frame-pointer chain.
void return_addresses(const AddressSpace& mem, uint32_t esp, uint32_t ebp, uint32_t (&from)[3]) {
  from[0] = from[1] = from[2] = 0;
  uint32_t outer = 0;
  word(mem, esp, from[0]);
  if (word(mem, ebp + 4, from[1]) && word(mem, ebp, outer)) word(mem, outer + 4, from[2]);
}

}  // namespace

// The helper's last instruction is its return, a block of its own: a thread there has the lock.
void Machine::Kernel::watch_spin_locks(Process& p) {
  const Symbol* s = p.image_.find("__pthread_spin_lock_helper");
  if (!s || s->size == 0) return;
  const uint8_t* last = p.mem_->host(s->value + s->size - 1, 1);
  if (!last || *last != 0xC3) return;
  auto h = std::make_unique<LockHelper>();
  h->p = &p;
  h->start = s->value;
  h->ret = s->value + s->size - 1;
  p.cpu_->watch_lock_return(h->ret);
  lock_helpers[&p] = std::move(h);
}

// Every run of the return, with the thread's stack and frame pointers there.
void Machine::Kernel::lock_taken(Process& p, uint32_t esp, uint32_t ebp) {
  LockHelper& h = *lock_helpers.at(&p);
  uint32_t lock = 0;
  if (!word(*p.mem_, esp + 4, lock)) return;
  LockHelper::Taken& k = h.taken[lock];
  ++k.takes;
  k.tid = p.loaded_ ? p.loaded_->tid : 0;
  return_addresses(*p.mem_, esp, ebp, k.from);
}

// At the end of t's slice (its registers saved): notes whether it spins, and when it has spun
// for the stretch with every other thread that could run, reports, parks them all and ends the
// run (the CPU stops at true).
bool Machine::Kernel::spun_for_good(Process& p, Thread& t) {
  auto it = lock_helpers.find(&p);
  if (it == lock_helpers.end()) return false;
  const Machine::Kernel::LockHelper& h = *it->second;
  if (t.regs[EIP] < h.start || t.regs[EIP] >= h.ret) {
    t.spin_lock = 0;
    return false;
  }
  // Inside the loop EAX holds what the last exchange took out, so 0 there means it just won.
  uint32_t lock = 0, value = 0;
  if (!word(*p.mem_, t.regs[ESP] + 4, lock) || !word(*p.mem_, lock, value) || value == 0 || t.regs[EAX] == 0) {
    t.spin_lock = 0;
    return false;
  }
  uint64_t takes = h.takes_of(lock), now = m.meter_.instructions;
  if (t.spin_lock != lock || t.spin_takes != takes) {
    t.spin_lock = lock;
    t.spin_takes = takes;
    t.spin_since = now;
  }
  if (now - t.spin_since < kDeadlockStretch) return false;
  for (Thread* u : ready)
    if (!still_spinning(*u)) return false;

  std::vector<Thread*> spinners{&t};
  spinners.insert(spinners.end(), ready.begin(), ready.end());
  report_deadlock(spinners, std::to_string(kDeadlockStretch) + " instructions");
  for (Thread* u : spinners) u->state = Thread::State::blocked;
  ready.clear();
  p.loaded_ = nullptr;
  deadlocked = true;
  return true;
}

// A thread waiting its turn, as its last look found it: spinning since the stretch on a lock
// still held and not taken since.
bool Machine::Kernel::still_spinning(const Thread& u) const {
  auto it = lock_helpers.find(u.proc);
  if (!u.spin_lock || it == lock_helpers.end()) return false;
  const Machine::Kernel::LockHelper& h = *it->second;
  uint32_t value = 0;
  return u.regs[EIP] >= h.start && u.regs[EIP] < h.ret && word(*u.proc->mem_, u.spin_lock, value) && value != 0 &&
         h.takes_of(u.spin_lock) == u.spin_takes && m.meter_.instructions - u.spin_since >= kDeadlockStretch;
}

// t, parked by a look, spins in its image's helper on a lock still held: EIP inside the loop,
// and EAX what the last exchange took out (0 just after winning).
bool Machine::Kernel::spins(const Thread& t, uint32_t& lock) const {
  auto it = lock_helpers.find(t.proc);
  if (it == lock_helpers.end()) return false;
  const LockHelper& h = *it->second;
  if (t.regs[EIP] < h.start || t.regs[EIP] >= h.ret || t.regs[EAX] == 0) return false;
  const uint8_t* arg = t.proc->mem_->host(t.regs[ESP] + 4, 4);
  if (!arg) return false;
  std::memcpy(&lock, arg, 4);
  const uint8_t* word = t.proc->mem_->host(lock, 4);
  uint32_t value = 0;
  if (word) std::memcpy(&value, word, 4);
  return value != 0;
}

// "f+0x1c from g+0x40": where the lock was asked for, past pthread_spin_lock's own frame.
std::string Machine::Kernel::place(const LockHelper& h, const uint32_t (&from)[3]) const {
  const Symbol* wrapper = h.p->image_.find("pthread_spin_lock");
  std::vector<uint32_t> outside;
  for (uint32_t a : from)
    if (a && !(wrapper && a - wrapper->value < wrapper->size)) outside.push_back(a);
  if (outside.empty()) return "an unknown place";
  std::string s = h.p->image_.symbolize(outside[0]);
  if (outside.size() > 1) s += " from " + h.p->image_.symbolize(outside[1]);
  return s;
}

// One report for each lock spun on.
void Machine::Kernel::report_deadlock(const std::vector<Thread*>& spinners, const std::string& stretch) {
  std::vector<bool> told(spinners.size(), false);
  for (size_t i = 0; i < spinners.size(); ++i) {
    if (told[i]) continue;
    Process& p = *spinners[i]->proc;
    uint32_t lock = spinners[i]->spin_lock;
    const Machine::Kernel::LockHelper& h = *lock_helpers.at(&p);
    std::string name = p.image_.symbolize(lock);
    std::string text =
        "spin-lock deadlock: every thread that could run spins on a lock that nobody has taken or "
        "released for " +
        stretch + "; the lock at " + hex(lock) + (name != hex(lock) ? " (" + name + ")" : "");
    auto taken = h.taken.find(lock);
    if (!can.watches) {
      text += " was taken last by a thread that only the emulated machine would name";
    } else if (taken == h.taken.end()) {
      text += " was never taken through __pthread_spin_lock_helper";
    } else {
      const LockHelper::Taken& k = taken->second;
      std::string state = " (ended)";
      for (auto& u : p.threads_) {
        if (u->tid != k.tid) continue;
        bool spinning = std::find(spinners.begin(), spinners.end(), u.get()) != spinners.end();
        state = spinning                                   ? ""
                : u->state == Thread::State::waiting_reply ? " (waiting for a reply)"
                : u->state == Thread::State::blocked       ? " (blocked)"
                : u->state == Thread::State::exited        ? " (ended)"
                                                           : "";
      }
      text += " was taken last by thread " + std::to_string(k.tid) + state + " at " + place(h, k.from);
    }
    text += "; spinning on it:";
    const char* sep = " ";
    for (size_t j = i; j < spinners.size(); ++j) {
      Thread& u = *spinners[j];
      if (u.proc != &p || u.spin_lock != lock) continue;
      told[j] = true;
      uint32_t from[3];
      return_addresses(*p.mem_, u.regs[ESP], u.regs[EBP], from);
      text += sep + std::string("thread ") + std::to_string(u.tid) + " at " + place(h, from);
      sep = ", ";
    }
    report(p, spinners[i], text);
  }
}

}  // namespace sim
