// A run as a timeline in the trace-event JSON that Perfetto and chrome://tracing read: a track
// for every guest thread (in its process), one for every native service and one for the host;
// every kernel call and every handler's life a complete slice; every RPC two flow arrows, from
// the call to the handler that serves it and from its reply back to the caller; every fault an
// instant at the end of its thread, with its backtrace.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/machine.h"

namespace sim {

// Where a timeline's times come from, in ticks of the clock's own unit.
class TimelineClock {
 public:
  virtual ~TimelineClock() = default;
  virtual uint64_t now() const = 0;
  virtual std::string unit() const = 0;  // one tick, in words: "guest instruction"
  // What a time in the file means, for its metadata.
  virtual std::string meaning() const = 0;
};

// The emulated machine's clock: the guest instructions it has run.
class InstructionClock : public TimelineClock {
 public:
  explicit InstructionClock(const Machine& m) : m_(m) {}
  uint64_t now() const override { return m_.instructions(); }
  std::string unit() const override { return "guest instruction"; }
  std::string meaning() const override;

 private:
  const Machine& m_;
};

// The native machine's clock: microseconds of the host's monotonic clock since the timeline
// began. Its kernel runs on the machine's thread alone and hears of one event at a time, so
// every time is when the kernel heard of a thing, in the order it heard of them: a guest thread
// runs on its own host process meanwhile, and a kernel call's slice begins when the kernel takes
// the call and ends when the kernel sends the thread on, not at the guest's own instructions.
class MonotonicClock : public TimelineClock {
 public:
  uint64_t now() const override;
  std::string unit() const override { return "microsecond"; }
  std::string meaning() const override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Timeline : public RunObserver {
 public:
  // Observes m from now on; both must outlive the timeline's last event.
  Timeline(Machine& m, const TimelineClock& clock);

  // The whole run so far, named run (its command line) in the file's metadata; slices still
  // open end now.
  void write(std::ostream& out, const std::string& run = "");
  // The same as one self-contained HTML page that draws it (timeline_page.cc).
  void write_page(std::ostream& out, const std::string& run);

  void thread_began(const Thread& t) override;
  void thread_ended(const Thread& t) override;
  void kernel_call_began(const Thread& t, const KernelCall& c) override;
  void kernel_call_ended(const Thread& t) override;
  void rpc_sent(const RpcExchange& x) override;
  void rpc_delivered(const RpcExchange& x, const Thread* handler) override;
  void rpc_answered(const RpcExchange& x) override;

  // Times are kept in hundredths of a tick. The kernel, the native services and the host take
  // no guest instructions (and on the native machine many things can be heard of in one tick), so each thing they do is
  // given a point of its own, four hundredths after the one before, within the tick that ends at the clock's count:
  // what serves a kernel call lies within the instruction that trapped. A slice begins at the point of the event that
  // opens it and ends two hundredths after the point of the one that closes it, and an arrow lies one hundredth after
  // its point: every slice has a width, and every arrow lands in the innermost slice it belongs to. Only where more
  // than 25 things happen within one tick do the points run on into the next ones, until the clock overtakes them.
  static constexpr int64_t kSubticks = 100;
  static constexpr int64_t kStep = 4;

 private:
  struct Track {
    int pid;
    std::string name;
    bool shared;  // a native service's or the host's: its slices are laid out in lanes
  };
  struct Slice {
    size_t track;
    std::string name;
    const char* category;
    int64_t begin, end = -1;  // end -1: still open
    std::vector<std::pair<std::string, int64_t>> args;
  };
  struct Flow {
    std::string name;  // "request read", "reply read"
    size_t from, to;   // slices
    int64_t at;        // both ends lie at the same time
  };
  struct ThreadTrack {
    size_t track, life;
    size_t call = SIZE_MAX;  // its kernel call in progress
  };
  struct FaultMark {
    size_t track;
    int64_t at;
    Fault fault;
  };
  struct Exchange {
    size_t call;                        // the caller's slice
    size_t served = SIZE_MAX;           // the handler's life or the native service's slice
    std::pair<int, int> handler{0, 0};  // the handler thread's pid and tid; 0 for a native service
  };

  int64_t point();  // the time of the next thing that happens
  size_t open(size_t track, std::string name, const char* category, int64_t begin);
  void close(size_t slice, int64_t end);
  size_t shared_track(int pid);
  ThreadTrack* thread(const Thread& t);
  std::string process_name(int pid) const;

  Machine& m_;
  const TimelineClock& clock_;
  std::vector<Track> tracks_;
  std::vector<Slice> slices_;
  std::vector<Flow> flows_;
  std::map<std::pair<int, int>, ThreadTrack> threads_;  // by pid and tid, while the thread lives
  std::map<int, size_t> shared_tracks_;                 // by pid
  std::map<int, std::string> process_names_;            // guests, named while they live
  std::map<uint64_t, Exchange> exchanges_;              // by serial, until answered
  std::vector<FaultMark> faults_;                       // threads a fault ended
  int64_t next_ = 0;                                    // no point comes before the last one and its step
};

}  // namespace sim
