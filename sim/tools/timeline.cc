#include "timeline.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr int kHostPid = 1;
constexpr int64_t kClose = 2;  // subticks from the point that closes a slice to its end
constexpr int64_t kArrow = 1;  // subticks from the point of an event to its arrows

// A JSON string. Guest bytes need not be UTF-8, so every byte outside printable ASCII is
// written as the code point of the same value: the file always parses.
std::string json_string(const std::string& text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') s += std::string("\\") + char(c);
    else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      s += buf;
    } else s += char(c);
  }
  return s + "\"";
}

// Subticks as a time in the file, where one tick is one microsecond: exact in two decimals.
static_assert(Timeline::kSubticks == 100);
// A time as the file holds it: whole hundredths of a tick, one microsecond on a viewer's axis
// each. A viewer reads a decimal into a float, and a child's begin plus its length could come
// out past its parent's end; whole numbers come out exact.
std::string json_time(int64_t subticks) { return std::to_string(subticks); }

std::string thread_name(const Thread& t) {
  switch (t.role) {
    case Thread::Role::main: return "main";
    case Thread::Role::pthread: return "thread " + std::to_string(t.tid);
    case Thread::Role::handler: return "handler";
    case Thread::Role::call: return "call of " + t.proc->image().symbolize(t.regs[EIP]);
  }
  return "thread";
}

}  // namespace

std::string InstructionClock::meaning() const {
  return "ts and dur count hundredths of a guest instruction: 100 us on the time axis is one guest instruction. What "
         "takes none (the kernel's, the native services' and the host's work) is given points four hundredths of one "
         "apart, within the guest instruction of the kernel call it serves.";
}

// The microsecond under way, counted from one as the instructions are: it ends at the count.
uint64_t MonotonicClock::now() const {
  auto since = std::chrono::steady_clock::now() - start_;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) + 1;
}

std::string MonotonicClock::meaning() const {
  return "ts and dur count hundredths of a microsecond of the host's monotonic clock (100 us on the time axis is one), "
         "read when the machine's kernel hears of each thing: a kernel call begins when the kernel takes it and ends "
         "when the kernel sends its thread on. Things heard of within one microsecond are given points four "
         "hundredths of one apart.";
}

Timeline::Timeline(Machine& m, const TimelineClock& clock) : m_(m), clock_(clock) { m.observe(this); }

int64_t Timeline::point() {
  int64_t tick = int64_t(clock_.now());
  int64_t at = std::max((tick - 1) * kSubticks, next_);
  next_ = at + kStep;
  return at;
}

size_t Timeline::open(size_t track, std::string name, const char* category, int64_t begin) {
  slices_.push_back(Slice{track, std::move(name), category, begin, -1, {}});
  return slices_.size() - 1;
}

void Timeline::close(size_t slice, int64_t at) {
  if (slices_[slice].end < 0) slices_[slice].end = at + kClose;
}

size_t Timeline::shared_track(int pid) {
  auto it = shared_tracks_.find(pid);
  if (it != shared_tracks_.end()) return it->second;
  tracks_.push_back(Track{pid, process_name(pid), true});
  shared_tracks_[pid] = tracks_.size() - 1;
  return tracks_.size() - 1;
}

std::string Timeline::process_name(int pid) const {
  if (const NativeService* s = m_.native(pid)) return s->name();
  if (pid == kHostPid) return "host";
  auto it = process_names_.find(pid);
  return it != process_names_.end() ? it->second : "p" + std::to_string(pid);
}

Timeline::ThreadTrack* Timeline::thread(const Thread& t) {
  auto it = threads_.find({t.proc->pid(), t.tid});
  return it == threads_.end() ? nullptr : &it->second;
}

void Timeline::thread_began(const Thread& t) {
  int pid = t.proc->pid();
  process_names_.emplace(pid, t.proc->name());
  tracks_.push_back(Track{pid, thread_name(t), false});
  std::string life = t.role == Thread::Role::main ? "main thread" : t.proc->image().symbolize(t.regs[EIP]);
  threads_[{pid, t.tid}] = ThreadTrack{tracks_.size() - 1, open(tracks_.size() - 1, life, "thread", point())};
}

void Timeline::thread_ended(const Thread& t) {
  ThreadTrack* tt = thread(t);
  if (!tt) return;
  int64_t at = point();
  // A thread ended by its fault: the fault, where and how it came there, marked at its end.
  const std::vector<Fault>& faults = m_.faults();
  if (!t.proc->alive() && !faults.empty() && faults.back().pid == t.proc->pid() && faults.back().tid == t.tid)
    faults_.push_back(FaultMark{tt->track, at, faults.back()});
  if (tt->call != SIZE_MAX) close(tt->call, at);
  close(tt->life, at);
  threads_.erase({t.proc->pid(), t.tid});
}

void Timeline::kernel_call_began(const Thread& t, const KernelCall& c) {
  ThreadTrack* tt = thread(t);
  if (!tt) return;
  const char* call = kcall_name(c.eax);
  std::string name = call ? call : "kernel call " + std::to_string(c.eax);
  if (c.eax == uint32_t(Kcall::rpc_return) && t.serving) name += " " + t.serving->name;
  tt->call = open(tt->track, name, "kernel", point());
}

void Timeline::kernel_call_ended(const Thread& t) {
  ThreadTrack* tt = thread(t);
  if (!tt || tt->call == SIZE_MAX) return;
  close(tt->call, point());
  tt->call = SIZE_MAX;
}

void Timeline::rpc_sent(const RpcExchange& x) {
  size_t call;
  if (x.caller) {
    ThreadTrack* tt = thread(*x.caller);
    if (!tt || tt->call == SIZE_MAX) return;
    call = tt->call;
    slices_[call].name = "rpc_call " + x.name;
  } else {
    call = open(shared_track(x.caller_pid), "rpc " + x.name + " to p" + std::to_string(x.server_pid), "rpc", point());
  }
  slices_[call].args = {{"to", x.server_pid}, {"request bytes", int64_t(x.request_size)}};
  exchanges_[x.serial] = Exchange{call};
}

void Timeline::rpc_delivered(const RpcExchange& x, const Thread* handler) {
  auto it = exchanges_.find(x.serial);
  if (it == exchanges_.end()) return;
  Exchange& ex = it->second;
  std::string served = x.name + " for p" + std::to_string(x.caller_pid);
  int64_t at = point();
  if (handler) {
    ThreadTrack* tt = thread(*handler);
    if (!tt) return;
    tracks_[tt->track].name = "handler " + served;
    slices_[tt->life].name = served;
    ex.served = tt->life;
    ex.handler = {handler->proc->pid(), handler->tid};
  } else {
    ex.served = open(shared_track(x.server_pid), served, "rpc", at);
  }
  slices_[ex.served].args = {{"caller", x.caller_pid}};
  flows_.push_back(Flow{"request " + x.name, ex.call, ex.served, at + kArrow});
}

void Timeline::rpc_answered(const RpcExchange& x) {
  auto it = exchanges_.find(x.serial);
  if (it == exchanges_.end()) return;
  Exchange ex = it->second;
  exchanges_.erase(it);
  int64_t at = point();
  size_t reply = ex.served;  // a native service answers from its slice, a handler from its rpc_return
  if (ex.handler.first) {
    auto h = threads_.find(ex.handler);
    reply = h != threads_.end() && h->second.call != SIZE_MAX ? h->second.call : SIZE_MAX;
  }
  if (reply != SIZE_MAX && slices_[ex.call].end < 0)
    flows_.push_back(Flow{"reply " + x.name, reply, ex.call, at + kArrow});
  if (ex.served != SIZE_MAX && !ex.handler.first) close(ex.served, at);
  if (!x.caller) close(ex.call, at);
}

void Timeline::write(std::ostream& out, const std::string& run) {
  int64_t last = point();
  for (Slice& s : slices_)
    if (s.end < 0) s.end = last + kClose;

  // Slices in the order a viewer nests them: by start, the longer first, then as they began.
  std::vector<size_t> order(slices_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Slice &x = slices_[a], &y = slices_[b];
    return x.begin != y.begin ? x.begin < y.begin : x.end > y.end;
  });

  // Every track a thread id of its own; a shared track's slices go to the first of its lanes
  // where they nest, and every further lane is a thread id too.
  std::vector<int> track_tid(tracks_.size());
  int next_tid = 1;
  for (size_t i = 0; i < tracks_.size(); ++i) track_tid[i] = next_tid++;
  std::vector<std::vector<int>> lane_tids(tracks_.size());
  std::vector<std::vector<std::vector<int64_t>>> lane_ends(tracks_.size());
  std::vector<int> slice_tid(slices_.size());
  for (size_t i : order) {
    const Slice& s = slices_[i];
    if (!tracks_[s.track].shared) {
      slice_tid[i] = track_tid[s.track];
      continue;
    }
    auto& lanes = lane_ends[s.track];
    size_t lane = 0;
    for (; lane < lanes.size(); ++lane) {
      auto& ends = lanes[lane];
      while (!ends.empty() && ends.back() <= s.begin) ends.pop_back();
      if (ends.empty() || ends.back() >= s.end) break;
    }
    if (lane == lanes.size()) {
      lanes.emplace_back();
      lane_tids[s.track].push_back(lane == 0 ? track_tid[s.track] : next_tid++);
    }
    lanes[lane].push_back(s.end);
    slice_tid[i] = lane_tids[s.track][lane];
  }

  std::vector<std::string> events;
  std::map<int, std::string> processes;
  for (const Track& t : tracks_) processes[t.pid] = t.shared ? t.name : process_name(t.pid);
  for (auto& [pid, name] : processes) {
    std::string p = "\"pid\":" + std::to_string(pid);
    events.push_back("{\"ph\":\"M\",\"name\":\"process_name\"," + p + ",\"args\":{\"name\":" + json_string(name) +
                     "}}");
    events.push_back("{\"ph\":\"M\",\"name\":\"process_sort_index\"," + p +
                     ",\"args\":{\"sort_index\":" + std::to_string(pid) + "}}");
  }
  auto name_thread = [&](const Track& t, int tid, const std::string& name) {
    std::string pt = "\"pid\":" + std::to_string(t.pid) + ",\"tid\":" + std::to_string(tid);
    events.push_back("{\"ph\":\"M\",\"name\":\"thread_name\"," + pt + ",\"args\":{\"name\":" + json_string(name) +
                     "}}");
    events.push_back("{\"ph\":\"M\",\"name\":\"thread_sort_index\"," + pt +
                     ",\"args\":{\"sort_index\":" + std::to_string(tid) + "}}");
  };
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (!tracks_[i].shared) name_thread(tracks_[i], track_tid[i], tracks_[i].name);
    for (size_t lane = 0; lane < lane_tids[i].size(); ++lane)
      name_thread(tracks_[i], lane_tids[i][lane],
                  lane == 0 ? tracks_[i].name : tracks_[i].name + " (" + std::to_string(lane + 1) + ")");
  }
  auto where = [&](size_t slice, int64_t at) {
    return "\"pid\":" + std::to_string(tracks_[slices_[slice].track].pid) +
           ",\"tid\":" + std::to_string(slice_tid[slice]) + ",\"ts\":" + json_time(at);
  };
  for (size_t i : order) {
    const Slice& s = slices_[i];
    std::string args;
    for (auto& [key, value] : s.args)
      args += (args.empty() ? "" : ",") + json_string(key) + ":" + std::to_string(value);
    events.push_back("{\"ph\":\"X\",\"name\":" + json_string(s.name) + ",\"cat\":\"" + s.category + "\"," +
                     where(i, s.begin) + ",\"dur\":" + json_time(s.end - s.begin) + ",\"args\":{" + args + "}}");
  }
  for (const FaultMark& f : faults_) {
    std::string backtrace;
    for (const std::string& frame : f.fault.backtrace) backtrace += (backtrace.empty() ? "" : "\n") + frame;
    events.push_back("{\"ph\":\"i\",\"s\":\"t\",\"name\":" + json_string("fault: " + f.fault.what) +
                     ",\"cat\":\"fault\",\"pid\":" + std::to_string(tracks_[f.track].pid) +
                     ",\"tid\":" + std::to_string(track_tid[f.track]) + ",\"ts\":" + json_time(f.at) +
                     ",\"args\":{\"where\":" + json_string(f.fault.where) + ",\"backtrace\":" + json_string(backtrace) +
                     "}}");
  }
  // Each flow an id of its own, and both its ends inside the slices they belong to.
  for (size_t i = 0; i < flows_.size(); ++i) {
    const Flow& f = flows_[i];
    std::string head = "\"name\":" + json_string(f.name) + ",\"cat\":\"rpc\",\"id\":" + std::to_string(i + 1) + ",";
    events.push_back("{\"ph\":\"s\"," + head + where(f.from, f.at) + "}");
    events.push_back("{\"ph\":\"f\",\"bp\":\"e\"," + head + where(f.to, f.at) + "}");
  }

  out << "{\"traceEvents\":[\n";
  for (size_t i = 0; i < events.size(); ++i) out << events[i] << (i + 1 < events.size() ? ",\n" : "\n");
  out << "],\n\"otherData\":{\"clock\":" << json_string(clock_.unit() + "s")
      << ",\"time\":" << json_string(clock_.meaning());
  if (!run.empty()) out << ",\"run\":" << json_string(run);
  out << "}}\n";
}

}  // namespace sim
