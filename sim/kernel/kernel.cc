// The kernel's processes and threads: making them, readying and ending them, stopping a
// process that faulted, and reading guest memory; the run loop is the CPU's.
#include "kernel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "machine/backtrace.h"

namespace sim {

Machine::Kernel::Kernel(Machine& machine) : m(machine), post_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (post_fd < 0) throw std::runtime_error("machine: no eventfd for work from other threads");
}

Machine::Kernel::~Kernel() { close(post_fd); }

// The work is taken out from under the lock first: what it does may post more.
bool Machine::Kernel::run_posted() {
  if (!work_posted.load(std::memory_order_acquire)) return false;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> l(posted_mu);
    work.swap(posted);
    work_posted = false;
    uint64_t count;
    if (read(post_fd, &count, sizeof count) < 0) {
    }  // already read: the flag, not the count, says whether work waits
  }
  for (auto& w : work) w();
  return !work.empty();
}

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
  p->page_budget = options.page_budget;
  if (options.privileged && !can.privileged_code)
    throw GuestError("ring-0 code (a privileged process) needs the emulated machine");
  cpu->open(*p, options);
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
  p.cpu_->end(*t);
  if (t->stack) p.mem_->release_stack(t->stack);
  t->stack = 0;
  if (p.loaded_ == t) p.loaded_ = nullptr;
  if (t->role == Thread::Role::handler || t->role == Thread::Role::pthread) {
    auto it = std::find_if(p.threads_.begin(), p.threads_.end(), [&](auto& u) { return u.get() == t; });
    if (it != p.threads_.end()) p.threads_.erase(it);
  }
}

namespace {

// The faulting thread's calls, unwound through its process's memory from its registers.
std::vector<uint32_t> backtrace_of(const Process& p, const Thread& t, uint32_t eip) {
  auto read = [&p](uint32_t addr) -> std::optional<uint32_t> {
    if (!p.mapped(addr, 4)) return std::nullopt;
    return p.read32(addr);
  };
  return unwind(p.image(), FrameRegisters{eip, t.regs[ESP], t.regs[EBP]}, read);
}

}  // namespace

void Machine::Kernel::kill(Process& p, Thread* t, const std::string& what, uint32_t eip, uint32_t address) {
  Fault f{p.pid_, t ? t->tid : 0, what, eip, p.image_.symbolize(eip), address, false, {}};
  if (t && eip) f.backtrace = describe_frames(p.image_, backtrace_of(p, *t, eip));
  m.faults_.push_back(std::move(f));
  if (m.options_.trace) trace(p, t, "fault: " + m.faults_.back().message());
  p.alive_ = false;
  p.cpu_->kill();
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
  s = p.cpu_->return_state(*t);
  t->call_result = s.eax;
  end_thread(t);
  if (t == awaited) stop_loop = true;
}

// A NUL-terminated guest string of at most max bytes; false when it is unmapped or longer.
// Each region it runs through is looked up once: every RPC names its call this way.
bool Machine::Kernel::guest_string(const Process& p, uint32_t addr, uint32_t max, std::string& out) {
  out.clear();
  for (uint32_t i = 0; i < max;) {
    const Region* r = p.mem_->find(addr + i);
    if (!r) return false;
    uint32_t off = addr + i - r->start;
    uint32_t n = std::min(max - i, r->size - off);
    const uint8_t* bytes = r->host + off;
    const void* end = std::memchr(bytes, 0, n);
    size_t taken = end ? size_t(static_cast<const uint8_t*>(end) - bytes) : n;
    out.append(reinterpret_cast<const char*>(bytes), taken);
    if (end) return true;
    i += n;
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
    cpu->kernel_read(r->host + off, n);
    done += n;
  }
  return true;
}

int64_t Machine::Kernel::next_slice() {
  if (!m.options_.seed) return m.options_.slice;
  std::uniform_int_distribution<int64_t> d(m.options_.slice_min, m.options_.slice_max);
  return d(rng);
}

void ProcessCpu::watch(uint32_t) { throw GuestError("watching entries into code needs the emulated machine"); }

const std::vector<uint32_t>& ProcessCpu::entered() const {
  static const std::vector<uint32_t> none;
  return none;
}

void ProcessCpu::follow(Watcher*) { throw GuestError("following every instruction needs the emulated machine"); }

uintptr_t ProcessCpu::watch_access(uint32_t, uint32_t, bool, bool, Watcher&) {
  throw GuestError("watchpoints need the emulated machine");
}

void ProcessCpu::record_compares(Process::CompareSink) {
  throw GuestError("recording compares needs the emulated machine");
}

Process* Machine::Kernel::process(int pid) {
  auto it = procs.find(pid);
  return it == procs.end() ? nullptr : it->second.get();
}

}  // namespace sim
