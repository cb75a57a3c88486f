// The kernel-call table, interrupt 0x50, and the RPC service behind calls 15 to 18.
#include <algorithm>
#include <cstring>

#include "kernel.h"

namespace sim {

namespace {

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

}  // namespace

// The call the thread trapped with, its registers in t.regs; a call that resumes the thread
// leaves its result registers there.
Machine::Kernel::After Machine::Kernel::take_call(Process& p, Thread& t) {
  KernelCall c{p.pid_, t.tid};
  c.eax = t.regs[EAX];
  c.ebx = t.regs[EBX];
  c.ecx = t.regs[ECX];
  c.edx = t.regs[EDX];
  c.esi = t.regs[ESI];
  c.result_edi = t.regs[EDI];
  c.result_ebx = c.ebx;
  c.result_ecx = c.ecx;
  size_t record = SIZE_MAX;
  if (m.options_.record_kernel_calls) {
    record = m.kernel_calls_.size();
    m.kernel_calls_.push_back(c);
  }
  notify([&](RunObserver& o) { o.kernel_call_began(t, c); });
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
      if (after == After::resume) r.result_edi = c.result_edi;
    }
  }
  if (after == After::resume && p.alive_) {
    t.regs[EBX] = c.result_ebx;
    t.regs[ECX] = c.result_ecx;
    t.regs[EDI] = c.result_edi;
  }
  return after;
}

// The registers it trapped with are in t.regs already.
void Machine::Kernel::block(Process&, Thread& t, Thread::State s) { t.state = s; }

Machine::Kernel::After Machine::Kernel::serve(Process& p, Thread& t, KernelCall& c, size_t record) {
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
        case kThreadReady:
          block(p, t, Thread::State::ready);
          make_ready(&t);
          return After::switch_away;
        default: return After::resume;
      }
    case Kcall::unblock_thread: {
      Process* q = process(int(c.ebx));
      if (q)
        for (auto& u : q->threads_)
          if (u->tid == int(c.ecx) && u->state == Thread::State::blocked) make_ready(u.get());
      return After::resume;
    }
    case Kcall::exit:
      p.exit_code_ = c.ebx;
      end_thread(&t);
      return After::switch_away;
    case Kcall::getpid: c.result_ebx = uint32_t(p.pid_); return After::resume;
    case Kcall::alloc_memory: return alloc_memory(p, t, c);
    case Kcall::map_phys: return map_phys(p, c);
    case Kcall::new_address_space: return new_address_space(p, t, c);
    case Kcall::copy_data: return copy_data(p, t, c);
    case Kcall::serial_print: {
      std::string s;
      if (!guest_string(p, c.ebx, kMaxSerial, s)) return bad_pointer(p, t, "serial_print", c.ebx);
      m.serial_ += s;
      if (m.serial_sink) m.serial_sink(s);
      return After::resume;
    }
    case Kcall::pthread_create: {
      if (!p.mem_->host(c.ecx, 4)) return bad_pointer(p, t, "pthread_create", c.ecx);
      Thread* u = new_thread(p, Thread::Role::pthread, c.ebx, {c.edx}, layout::kThreadReturn);
      if (!u) {
        report(p, &t, "pthread_create: no room for another stack");
        return After::resume;
      }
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
      if (!s)
        report(p, &t,
               "rpc_deallocate_buf(" + hex(c.ebx) + ", " + std::to_string(c.ecx) +
                   "): memory the kernel did not place");
      else s->busy = false;
      return After::resume;
    }
    case Kcall::rpc_return: return rpc_return(p, t, c);
    case Kcall::pthread_exit: end_thread(&t); return After::switch_away;
    case Kcall::check_proc_exists: {
      Process* q = process(int(c.ebx));
      c.result_ecx = (c.result_ecx & ~0xFFu) | ((q && q->alive_) || natives.count(int(c.ebx)) || c.ebx == 1 ? 1 : 0);
      return After::resume;
    }
    case Kcall::rpc_mark_as_init: p.marked_init_ = true; return After::resume;
    case Kcall::rpc_is_init: {
      Process* q = process(int(c.ebx));
      bool ready_for_rpc = (q && q->alive_ && q->marked_init_) || natives.count(int(c.ebx));
      c.result_ecx = (c.result_ecx & ~0xFFu) | (ready_for_rpc ? 1 : 0);
      return After::resume;
    }
  }
  kill(p, &t, "unknown kernel call " + std::to_string(c.eax), t.regs[EIP]);
  return After::stop;
}

// "name(arguments)": the registers the call reads, its strings quoted.
std::string Machine::Kernel::call_text(const Process& p, const char* name, const KernelCall& c) {
  const uint32_t regs[] = {c.ebx, c.ecx, c.edx, c.esi};
  int used = 0;
  bool text = false;  // the first argument is a string
  switch (Kcall(c.eax)) {
    case Kcall::yield:
    case Kcall::getpid:
    case Kcall::new_address_space:
    case Kcall::pthread_exit:
    case Kcall::rpc_mark_as_init: used = 0; break;
    case Kcall::block_thread:
    case Kcall::exit:
    case Kcall::check_proc_exists:
    case Kcall::rpc_is_init: used = 1; break;
    case Kcall::serial_print:
      used = 1;
      text = true;
      break;
    case Kcall::rpc_register_func:
      used = 2;
      text = true;
      break;
    case Kcall::unblock_thread:
    case Kcall::alloc_memory:
    case Kcall::map_phys:
    case Kcall::rpc_deallocate_buf: used = 2; break;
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

Machine::Kernel::After Machine::Kernel::bad_pointer(Process& p, Thread& t, const char* call, uint32_t addr) {
  kill(p, &t, std::string(call) + " given a buffer or string at " + hex(addr) + " that is not mapped or not ended",
       t.regs[EIP]);
  return After::stop;
}

Machine::Kernel::After Machine::Kernel::alloc_memory(Process& p, Thread& t, KernelCall& c) {
  uint32_t pages = c.ebx;
  bool fits = int32_t(pages) > 0 && pages <= p.page_budget && pages < (1u << 20);
  if (c.ecx != 0) {  // at the caller's address
    if (!fits || c.ecx % kPage || !p.mem_->map(c.ecx, pages * kPage, kRead | kWrite, "heap"))
      report(p, &t, "alloc_memory_virt(" + std::to_string(pages) + ", " + hex(c.ecx) + ") not served");
    else {
      p.page_budget -= pages;
      p.pages_allocated_ += pages;
    }
    return After::resume;
  }
  uint32_t at = fits ? p.mem_->alloc_heap(pages) : 0;
  if (at) {
    p.page_budget -= pages;
    p.pages_allocated_ += pages;
  }
  c.result_ebx = at;
  return After::resume;
}

Machine::Kernel::After Machine::Kernel::map_phys(Process& p, KernelCall& c) {
  uint32_t pages = c.ecx;
  c.result_ebx = 0;
  if (phys.empty()) phys.resize(16u << 20);
  if (c.ebx % kPage || pages == 0 || uint64_t(c.ebx) + uint64_t(pages) * kPage > phys.size()) return After::resume;
  uint32_t at = p.mem_->alloc_phys_window(pages);
  if (at && p.mem_->map(at, pages * kPage, kRead | kWrite, "physical", phys.data() + c.ebx)) c.result_ebx = at;
  return After::resume;
}

Machine::Kernel::After Machine::Kernel::new_address_space(Process& p, Thread& t, KernelCall& c) {
  c.result_ebx = 0;
  auto made_by_p = [&](const auto& entry) { return entry.second->maker_ == p.pid_; };
  if (std::count_if(spaces.begin(), spaces.end(), made_by_p) + std::count_if(procs.begin(), procs.end(), made_by_p) >=
      kMaxSpaces) {
    report(p, &t,
           "new_address_space: this process has made " + std::to_string(kMaxSpaces) +
               " address spaces, the most one may");
    return After::resume;
  }
  auto space = make_process(0, ElfImage{}, ProcessOptions{});
  space->maker_ = p.pid_;
  space->space_ = next_space << 12;
  c.result_ebx = space->space_;
  spaces[next_space++] = std::move(space);
  return After::resume;
}

// The address space behind a handle, when p made it: still a space, or the process create_proc
// made of it, which its maker may go on filling, as the real kernel's address space outlives
// that call. A pid is no handle, and a space another process made is that one's alone.
Process* Machine::Kernel::made_space(const Process& p, uint32_t handle) {
  Process* q = nullptr;
  if (auto it = spaces.find(handle >> 12); it != spaces.end()) q = it->second.get();
  else
    for (auto& [pid, r] : procs)
      if (r->space_ && r->space_ >> 12 == handle >> 12) q = r.get();
  return q && q->maker_ == p.pid_ ? q : nullptr;
}

// The stand-in copies the bytes into fresh pages of the target space; the real kernel maps
// the same physical pages there. The caller pays for them out of its page budget, as for its
// own heap, so that a space it made is no way round the budget.
Machine::Kernel::After Machine::Kernel::copy_data(Process& p, Thread& t, KernelCall& c) {
  const char* call = c.esi ? "copy_data" : "put_data";
  Bytes data;
  if (!guest_bytes(p, c.ecx, c.edx, data)) return bad_pointer(p, t, call, c.ecx);
  c.result_ebx = 0;
  uint32_t first = c.esi ? c.esi & ~(kPage - 1) : 0;
  uint32_t offset = c.esi ? c.esi - first : c.ecx % kPage;
  uint32_t pages = std::max(1u, uint32_t((uint64_t(offset) + c.edx + kPage - 1) / kPage));
  std::string to = std::string(call) + " to address space " + hex(c.ebx);
  Process* target = made_space(p, c.ebx);
  if (!target) report(p, &t, to + " that this process did not make");
  else if (!target->alive_) report(p, &t, to + " whose process has stopped");
  else if (pages > p.page_budget)
    report(p, &t,
           to + ": " + std::to_string(pages) + " pages, over this process's page budget of " +
               std::to_string(p.page_budget));
  else if (!c.esi && !(first = target->mem_->alloc_scratch(pages)))
    report(p, &t, to + ": no room for " + std::to_string(pages) + " pages");
  else if (c.esi && !target->mem_->map(first, pages * kPage, kAllRights, "copied"))
    report(p, &t,
           to + ": " + std::to_string(pages) + " pages at " + hex(first) + " overlap its memory or the gate's page");
  else {
    target->write(first + offset, data);
    p.page_budget -= pages;
    c.result_ebx = first + offset;
  }
  return After::resume;
}

Machine::Kernel::After Machine::Kernel::create_proc(Process& p, Thread& t, KernelCall& c) {
  auto it = spaces.find(c.ecx >> 12);
  if (it == spaces.end() || it->second->maker_ != p.pid_) {
    report(p, &t,
           "create_proc in address space " + hex(c.ecx) +
               (made_space(p, c.ecx) ? " that is a process already" : " that this process did not make"));
    return After::resume;
  }
  std::unique_ptr<Process> q = std::move(it->second);
  spaces.erase(it);
  q->pid_ = next_pid++;
  Process& ref = *q;
  procs[ref.pid_] = std::move(q);
  ref.started_ = true;
  new_thread(ref, Thread::Role::main, c.ebx, {c.edx, c.esi}, layout::kThreadReturn);
  return After::resume;
}

Machine::Kernel::After Machine::Kernel::rpc_call(Process& p, Thread& t, KernelCall& c, size_t record) {
  auto x = std::make_shared<RpcExchange>();
  x->caller_pid = p.pid_;
  x->caller = &t;
  x->server_pid = int(c.ebx);
  x->record = record;
  if (!guest_string(p, c.ecx, kMaxName, x->name)) return bad_pointer(p, t, "rpc_call", c.ecx);
  x->request_size = c.esi;
  // A native server reads the request where it lies (the console writes it out from there).
  if (natives.count(x->server_pid) && c.esi && !m.options_.trace) x->request_in_place = p.mem_->host(c.edx, c.esi);
  if (!x->request_in_place && !guest_bytes(p, c.edx, c.esi, x->request)) return bad_pointer(p, t, "rpc_call", c.edx);
  x->serial = ++rpcs_sent;
  notify([&](RunObserver& o) { o.rpc_sent(*x); });
  if (m.options_.trace)
    trace(p, &t,
          "rpc_call(" + std::to_string(x->server_pid) + ", \"" + x->name + "\") request " +
              describe(x->name, x->server_pid, false, x->request));
  block(p, t, Thread::State::waiting_reply);
  deliver(x);
  if (t.state != Thread::State::waiting_reply) {  // answered at once, by a native service
    ready.erase(std::find(ready.begin(), ready.end(), &t));
    c.result_edi = t.regs[EDI];
    t.state = Thread::State::running;
    return After::resume;
  }
  return After::switch_away;
}

// Starts the named handler on a new thread of the server, or hands the call to a native
// service. A registered name is served at once, whether or not its process has marked itself
// ready: the mark is for clients to ask about with rpc_is_init.
void Machine::Kernel::deliver(const std::shared_ptr<RpcExchange>& x) {
  if (auto n = natives.find(x->server_pid); n != natives.end()) {
    notify([&](RunObserver& o) { o.rpc_delivered(*x, nullptr); });
    n->second->on_call(m, std::make_shared<Call>(m, x));
    return;
  }
  Process* q = process(x->server_pid);
  std::string why;
  if (!q || !q->alive_) why = "no process " + std::to_string(x->server_pid);
  else if (!q->handlers_.count(x->name))
    why = "process " + std::to_string(x->server_pid) + " has no handler \"" + x->name + "\"";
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
        notify([&](RunObserver& o) { o.rpc_delivered(*x, h); });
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

// A native caller that takes its reply lent gets it where it lies, and a guest caller gets it
// copied straight into its own memory, when it lies in one region.
Machine::Kernel::After Machine::Kernel::rpc_return(Process& p, Thread& t, KernelCall& c) {
  const uint8_t* in_place = c.ecx ? p.mem_->host(c.ebx, c.ecx) : nullptr;
  bool unanswered = t.serving && !t.serving->answered;
  bool lent = unanswered && t.serving->on_lent_reply && in_place;
  bool direct = unanswered && t.serving->caller && in_place && !m.options_.trace;
  Bytes reply;
  if ((!(lent || direct) || m.options_.trace) && !guest_bytes(p, c.ebx, c.ecx, reply))
    return bad_pointer(p, t, "rpc_return", c.ebx);
  if (!t.serving || t.serving->answered) {
    report(p, &t, "rpc_return with no request to answer");
    return After::resume;
  }
  if (m.options_.trace)
    trace(p, &t, "rpc_return(\"" + t.serving->name + "\") reply " + describe(t.serving->name, p.pid_, true, reply));
  if (lent) {
    lend(*t.serving, p, t, in_place, c.ecx);
    return After::switch_away;
  }
  if (direct) answer_from(*t.serving, in_place, c.ecx);
  else answer(*t.serving, &reply);
  return After::resume;
}

// Hands a reply (or a null one) to whoever called.
void Machine::Kernel::answer(RpcExchange& x, const Bytes* reply) {
  if (x.answered) return;
  x.answered = true;
  notify([&](RunObserver& o) { o.rpc_answered(x); });
  if (!x.caller) {
    if (x.on_native_reply) x.on_native_reply(reply ? *reply : Bytes{});
    if (x.on_lent_reply) x.on_lent_reply(reply ? Reply::of(*reply) : Reply{});
    return;
  }
  Thread& t = *x.caller;
  Process& p = *t.proc;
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
  t.regs[EDI] = at;
  if (x.record != SIZE_MAX) m.kernel_calls_[x.record].result_edi = at;
  make_ready(&t);
}

// Room for a reply of up to size bytes in a guest caller's memory, in one region: its host
// address, and its guest address in at. Null where there is none.
uint8_t* Machine::Kernel::place_reply(RpcExchange& x, uint32_t size, uint32_t& at) {
  if (x.answered || !x.caller || !x.caller->proc->alive_) return nullptr;
  Process& p = *x.caller->proc;
  MessageSlot* slot = p.mem_->place_message(size);
  if (!slot) return nullptr;
  uint8_t* host = slot->host + (slot->addr - slot->base);
  slot->name = x.name;
  slot->peer = x.server_pid;
  slot->reply = true;
  at = slot->addr;
  return host;
}

// A guest caller's reply copied once, from where the handler holds it straight into a slot
// placed in the caller's memory; with no room there, a null reply, as answer() gives.
void Machine::Kernel::answer_from(RpcExchange& x, const uint8_t* bytes, uint32_t size) {
  Thread& t = *x.caller;
  uint32_t at = 0;
  if (t.proc->alive_ && t.state == Thread::State::waiting_reply) {
    if (uint8_t* to = place_reply(x, size, at)) {
      cpu->copy_reply(to, bytes, size);
      cpu->kernel_read(bytes, size);
    } else {
      report(*t.proc, &t, "no room for the reply to \"" + x.name + "\"");
    }
  }
  answer_in_place(x, at);
}

// The reply lies at `at` in the caller's memory already, in a slot placed for it.
void Machine::Kernel::answer_in_place(RpcExchange& x, uint32_t at) {
  x.answered = true;
  notify([&](RunObserver& o) { o.rpc_answered(x); });
  Thread& t = *x.caller;
  if (!t.proc->alive_ || t.state != Thread::State::waiting_reply) return;
  t.regs[EDI] = at;
  if (x.record != SIZE_MAX) m.kernel_calls_[x.record].result_edi = at;
  make_ready(&t);
}

// The handler waits, blocked in its rpc_return, until the reply's last holder lets go of it on
// whatever thread; then the machine's own thread lets it go on. Its process may have stopped
// by then, and its memory, which stays mapped while the machine lives, with it.
void Machine::Kernel::lend(RpcExchange& x, Process& p, Thread& t, const uint8_t* bytes, uint32_t size) {
  x.answered = true;
  notify([&](RunObserver& o) { o.rpc_answered(x); });
  block(p, t, Thread::State::blocked);
  t.lending = true;
  ++lent;
  int pid = p.pid_, tid = t.tid;
  std::shared_ptr<const void> hold(bytes, [this, pid, tid](const void*) {
    m.post([this, pid, tid] {
      --lent;
      Process* q = process(pid);
      if (!q || !q->alive_) return;
      for (auto& u : q->threads_)
        if (u->tid == tid && u->lending) {
          u->lending = false;
          make_ready(u.get());
        }
    });
  });
  x.on_lent_reply(Reply{bytes, size, std::move(hold)});
}

}  // namespace sim
