/*
 * Puts the host's side of the machine on top of the kernel: it loads and starts guest programs,
 * calls guest functions, exchanges RPCs with guest and native servers, and reads and writes guest
 * memory. Nearly all state sits in the Kernel that a Machine owns, and guest code advances only
 * inside run(), which call() and rpc_from_host() drive themselves until their answer is there. A
 * program goes through load(), then start(), then a run. An RPC from the host becomes an
 * RpcExchange that send_from_host() delivers and the kernel's answer functions complete. post()
 * takes a lock because it is called from other threads too; the work it queues runs on the
 * machine's own thread.
 */
#include "machine.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "kernel.h"

namespace sim {

const char* kcall_name(uint32_t n) {
  // The number comes straight from a guest register, so it may match no case; it then falls out of
  // the switch to the null return, which serve() tests before it traces a call.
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
  std::string text = "process " + std::to_string(pid) + " thread " + std::to_string(tid) + ": " + what +
                     (in_block ? " in the block at " : " at ") + where;
  for (const std::string& frame : backtrace) text += "\n    " + frame;
  return text;
}

void Call::reply(const Bytes& bytes) {
  // answer() ignores a second reply as well, but testing here first keeps the ignored one out of
  // the trace.
  if (x_->answered) return;
  if (machine_.options_.trace)
    machine_.kernel_->trace_native(x_->server_pid,
                                   "reply \"" + x_->name + "\" " +
                                       machine_.kernel_->describe(x_->name, x_->server_pid, true, bytes));
  machine_.kernel_->answer(*x_, &bytes);
}

const Bytes& Call::request() const {
  // A request left in the caller's memory is copied at the first ask. Until then the stored
  // request is empty while request_size is not, since rpc_call leaves only non-empty requests in
  // place; afterwards the sizes agree and later asks return the same copy.
  if (x_->request_in_place && x_->request.size() != x_->request_size)
    x_->request.assign(x_->request_in_place, x_->request_in_place + x_->request_size);
  return x_->request;
}

// Null when the call is answered already, when the caller is not a live guest thread, or when no
// slot fits; the server must then use reply(). Otherwise room_ keeps the guest address of the slot
// for reply_in_room().
uint8_t* Call::reply_room(uint32_t size) { return machine_.kernel_->place_reply(*x_, size, room_); }

// Needs a reply_room() that returned non-null, since what follows uses the guest caller without
// testing for one. The server has written the bytes into the caller's memory by now, so the trace
// reads them back from there; size serves that trace alone.
void Call::reply_in_room(uint32_t size) {
  if (x_->answered) return;
  if (machine_.options_.trace) {
    Bytes bytes;
    machine_.kernel_->guest_bytes(*x_->caller->proc, room_, size, bytes);
    machine_.kernel_->trace_native(x_->server_pid,
                                   "reply \"" + x_->name + "\" " +
                                       machine_.kernel_->describe(x_->name, x_->server_pid, true, bytes));
  }
  machine_.kernel_->answer_in_place(*x_, room_);
}

Machine::Machine(MachineOptions options) : kernel_(std::make_unique<Kernel>(*this)), options_(options) {
  kernel_->cpu = make_cpu(*kernel_, options_);
  kernel_->can = kernel_->cpu->capabilities();
  // Replay needs preemption to fall after the same instruction counts each time, so a CPU that
  // does not count them refuses a seed rather than ignoring it.
  if (!kernel_->can.counts_instructions && options_.seed)
    throw GuestError("a seed (replayable preemption) needs the emulated machine");
  if (!kernel_->can.preempts_anywhere && options_.preempt_anywhere)
    throw GuestError("preemption at any instruction needs the emulated machine");
  if (options_.seed) kernel_->rng.seed(*options_.seed);
  const char* blocks = std::getenv("ARCVOL_GUEST_BLOCKS");
  // The option wins over the environment variable. With neither, the name is empty and load()
  // records no blocks.
  kernel_->guest_blocks_file = !options_.guest_blocks_file.empty() ? options_.guest_blocks_file : blocks ? blocks : "";
}

Machine::~Machine() { kernel_->write_guest_blocks(); }

const CpuCapabilities& Machine::capabilities() const { return kernel_->can; }

void Machine::trace_kernel_call_counts() {
  for (auto& [pid, p] : kernel_->procs)
    if (p->cpu_->counts_kernel_calls())
      kernel_->trace(*p, nullptr,
                     "kernel calls: " + std::to_string(p->gate_calls()) + " through the gate, " +
                         std::to_string(p->trapped_calls()) + " trapped");
}

// The process joins procs only at the end, so one whose segments cannot be mapped is freed by its
// unique_ptr when this throws. Its pid stays used up.
Process& Machine::load(const std::string& elf_path, ProcessOptions options) {
  ElfImage image = ElfImage::read(elf_path);
  int pid = kernel_->next_pid++;
  auto p = kernel_->make_process(pid, image, options);
  if (!p->mem_->map_image(p->cpu_->segments(image))) throw std::runtime_error(elf_path + ": cannot map its segments");
  // The key holds a full, tidied path, so that "bin/../a.elf" loaded from /w is recorded as
  // "/w/a.elf". The CPU keeps a pointer to the map's entry, which stays put as later loads add
  // others.
  if (!kernel_->guest_blocks_file.empty())
    p->cpu_->record_blocks(
        &kernel_->executed_blocks[{pid, std::filesystem::absolute(elf_path).lexically_normal().string()}]);
  kernel_->watch_spin_locks(*p);
  Process& ref = *p;
  kernel_->procs[pid] = std::move(p);
  return ref;
}

// Starting twice does nothing, and create_proc sets the same flag for the processes it makes.
// run_control hears of the process before its main thread exists.
void Machine::start(Process& p) {
  if (p.started_) return;
  p.started_ = true;
  if (run_control) run_control->process_started(p);
  kernel_->new_thread(p, Thread::Role::main, p.image_.entry(), {}, layout::kThreadReturn);
}

Process& Machine::spawn(const std::string& elf_path, ProcessOptions options) {
  Process& p = load(elf_path, options);
  start(p);
  return p;
}

// The map keeps a plain pointer, so the service must outlive its use here. A service already under
// this pid is replaced, and deliver() looks among natives first, so a native hides a guest process
// of the same pid.
void Machine::add_native(int pid, NativeService* service) { kernel_->natives[pid] = service; }

int Machine::add_native(NativeService* service) {
  int pid = kernel_->next_pid++;
  kernel_->natives[pid] = service;
  return pid;
}

Process* Machine::process(int pid) { return kernel_->process(pid); }

bool Machine::is_native(int pid) const { return kernel_->natives.count(pid) != 0; }

const NativeService* Machine::native(int pid) const {
  auto it = kernel_->natives.find(pid);
  return it == kernel_->natives.end() ? nullptr : it->second;
}

RunResult Machine::run() { return kernel_->run(); }

// Only makes the thread; the function executes in a later run. Returning to kCallReturn is what
// lets the kernel tell the end of such a call from the end of other threads.
Thread* Machine::start_call(Process& p, uint32_t address, const std::vector<uint32_t>& args) {
  if (!p.alive_) throw GuestError("process " + std::to_string(p.pid_) + " is not alive");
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
  // A native service or observer may make a call while an outer one is being run, so the outer
  // awaited thread is saved and put back.
  Thread* outer = kernel_->awaited;
  kernel_->awaited = t;
  size_t faults_before = faults_.size();
  RunResult r = kernel_->run();
  kernel_->awaited = outer;
  // A result counts however the run ended. Without one, a fault added during this run explains the
  // failure first, as it is more exact than the way the run ended; faults from before are left out
  // by the count.
  if (t->call_result) return *t->call_result;
  std::string why = faults_.size() > faults_before      ? faults_.back().message()
                    : r.end == RunResult::End::budget   ? "the instruction budget ran out"
                    : r.end == RunResult::End::deadlock ? reports_.back().text
                    : t->state == Thread::State::exited ? "the thread ended without returning"
                                                        : "the machine ran out of work first";
  throw GuestError("call of " + p.image_.symbolize(address) + ": " + why);
}

// The bytes move into shared storage that the Reply itself holds, so its pointer stays good while
// any copy of the Reply lives.
Reply Reply::of(Bytes bytes) {
  auto kept = std::make_shared<const Bytes>(std::move(bytes));
  return Reply{kept->data(), kept->size(), kept};
}

// on_reply may run before this returns: a native server can answer during delivery, and a call
// nobody can serve is answered at once. A null reply arrives as empty Bytes, just like an empty
// one.
void Machine::rpc(int from_pid, int to_pid, const std::string& name, const Bytes& request,
                  std::function<void(const Bytes&)> on_reply) {
  auto x = std::make_shared<RpcExchange>();
  x->on_native_reply = std::move(on_reply);
  kernel_->send_from_host(x, from_pid, to_pid, name, request);
}

// A guest server's reply that lies in one region is passed without a copy, and its handler thread
// stays blocked until the last holder lets go. An empty or scattered reply, or a native server's,
// comes as a copy and blocks nobody.
void Machine::rpc_lent(int from_pid, int to_pid, const std::string& name, const Bytes& request,
                       std::function<void(Reply)> on_reply) {
  auto x = std::make_shared<RpcExchange>();
  x->on_lent_reply = std::move(on_reply);
  kernel_->send_from_host(x, from_pid, to_pid, name, request);
}

void Machine::post(std::function<void()> work) {
  std::lock_guard<std::mutex> l(kernel_->posted_mu);
  kernel_->posted.push_back(std::move(work));
  // Only the post that turns the flag from false to true writes the eventfd, so three posts before
  // the flag is cleared cost one write. The counter is eight bytes because an eventfd accepts no
  // less.
  if (!kernel_->work_posted.exchange(true)) {
    uint64_t one = 1;
    if (write(kernel_->post_fd, &one, sizeof one) != sizeof one) {
    }  // an eventfd's count does not overflow at one
  }
  kernel_->posted_cv.notify_all();
}

void Machine::wait_for_posts() {
  std::unique_lock<std::mutex> l(kernel_->posted_mu);
  // The condition covers a post made before the wait began as well as a spurious wakeup. The work
  // stays queued for run_posted(), and with nobody left to post this waits forever.
  kernel_->posted_cv.wait(l, [&] { return !kernel_->posted.empty(); });
}

size_t Machine::replies_lent() const { return kernel_->lent; }

// The count has no lock, so promise on the machine's own thread. Each promise needs one
// post_promised(), which may come from another thread because the count falls inside the posted
// work.
void Machine::promise_post() { ++kernel_->promised; }

void Machine::post_promised(std::function<void()> work) {
  post([this, work = std::move(work)] {
    --kernel_->promised;
    work();
  });
}

// Leaves the exchange without a caller thread, which is how answer() knows to use the callbacks
// instead of a guest's registers. Observers and the trace come before deliver(), since the answer
// may arrive inside it.
void Machine::Kernel::send_from_host(const std::shared_ptr<RpcExchange>& x, int from_pid, int to_pid,
                                     const std::string& name, const Bytes& request) {
  x->caller_pid = from_pid;
  x->server_pid = to_pid;
  x->name = name;
  x->request = request;
  x->request_size = uint32_t(request.size());
  x->serial = ++rpcs_sent;
  notify([&](RunObserver& o) { o.rpc_sent(*x); });
  if (m.options_.trace)
    trace_native(from_pid, "rpc(" + std::to_string(to_pid) + ", \"" + name + "\") request " +
                               describe(name, to_pid, false, request));
  deliver(x);
}

Bytes Machine::rpc_from_host(int to_pid, const std::string& name, const Bytes& request) {
  // Optional, so that an empty reply still counts as one.
  std::optional<Bytes> reply;
  rpc(1, to_pid, name, request, [&](const Bytes& b) {
    reply = b;
    kernel_->stop_loop = true;
  });
  while (!reply) {
    size_t faults_before = faults_.size();
    RunResult r = kernel_->run();
    if (reply) break;
    // A run that ends as call_done without bringing this reply is no failure, and the loop runs
    // again; any other end throws.
    if (r.end != RunResult::End::call_done)
      throw GuestError("rpc \"" + name + "\" to " + std::to_string(to_pid) + ": " +
                       (faults_.size() > faults_before      ? faults_.back().message()
                        : r.end == RunResult::End::deadlock ? reports_.back().text
                                                            : "no reply"));
  }
  return *reply;
}

std::string Machine::HeldBuffer::text() const {
  return "buffer at " + hex(addr) + " (" + std::to_string(size) + " bytes, " + (reply ? "reply \"" : "request \"") +
         name + "\" from " + std::to_string(peer) + ") never released";
}

// Busy lasts from placing a message until rpc_deallocate_buf, so a request whose handler is still
// at work is listed too.
std::vector<Machine::HeldBuffer> Machine::held_buffers() const {
  std::vector<HeldBuffer> out;
  for (auto& [pid, p] : kernel_->procs) {
    if (!p->alive_) continue;  // a stopped process's buffers went with it
    for (const MessageSlot& s : p->mem_->slots())
      if (s.busy) out.push_back(HeldBuffer{pid, s.addr, s.size, s.name, s.peer, s.reply});
  }
  return out;
}

// Returns the reports without adding them to the machine's own, as report_unreleased() does.
// Thread 0 stands for no particular thread.
std::vector<Report> Machine::unreleased_buffers() const {
  std::vector<Report> out;
  for (const HeldBuffer& b : held_buffers()) out.push_back(Report{b.pid, 0, b.text()});
  return out;
}

void Machine::report_unreleased(const std::function<bool(const HeldBuffer&)>& kept) {
  // A buffer for which kept returns true is passed over; an empty function reports them all.
  for (const HeldBuffer& b : held_buffers())
    if (!kept || !kept(b)) reports_.push_back(Report{b.pid, 0, b.text()});
}

// ---------------------------------------------------------------------------------------------

uint64_t Process::gate_calls() const { return cpu_->gate_calls(); }
uint64_t Process::trapped_calls() const { return cpu_->trapped_calls(); }

Process::Process(Machine& m, int pid, ElfImage image) : machine_(m), pid_(pid), image_(std::move(image)) {}

Process::~Process() = default;

void Process::watch(uint32_t addr) { cpu_->watch(addr); }
const std::vector<uint32_t>& Process::entered() const { return cpu_->entered(); }
void Process::record_edges(uint8_t* map) { cpu_->record_edges(map); }
void Process::record_compares(CompareSink sink) { cpu_->record_compares(sink); }

std::string Process::name() const {
  const std::string& path = image_.path();
  // With no slash, npos + 1 wraps to 0 and the whole path is taken. "/bin/shell.elf" gives
  // "shell", a bare ".elf" stays as it is, and a process without an image path is named by its
  // pid.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".elf") == 0) name.resize(name.size() - 4);
  return name.empty() ? "process " + std::to_string(pid_) : name;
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
  // Copies region by region, as neighbours in guest memory need not be neighbours on the host: 10
  // bytes at 0x1FFC, where a region ends at 0x2000, go as 4 and then 6. Bytes before an unmapped
  // gap are already written when this throws.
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
  // Lowest byte first, so 78 56 34 12 reads as 0x12345678. Each byte is widened before its shift,
  // as a plain one would become a signed int and 0x80 << 24 would reach its sign bit.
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
  // Address 0 means no room, so it is never handed out as scratch memory.
  uint32_t at = mem_->alloc_scratch(pages);
  if (!at) throw GuestError("no room for " + std::to_string(pages) + " scratch pages");
  return at;
}

const AddressSpace& Process::memory() const { return *mem_; }

std::vector<Thread*> Process::threads() const {
  std::vector<Thread*> out;
  for (auto& t : threads_) out.push_back(t.get());
  return out;
}

}  // namespace sim
