// Hand-offs between two host processes, as the native machine's RPC makes them (one host process
// per guest process): a ping-pong over shared memory, each side waiting on a cross-process futex
// at once, or after a short spin on the word. Measured on every core this process may use and on
// two of them, since what waits best depends on whether the other side has a core of its own.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "figures.h"

namespace {

using bench::Figure;

constexpr int kTrips = 20000;
constexpr int kRepeats = 5;

// One direction of the hand-off: the number of the last message, and whether its reader sleeps
// in the futex (so the writer wakes it only then). Each on a cache line of its own.
struct alignas(64) Mailbox {
  std::atomic<uint32_t> message{0};
  std::atomic<uint32_t> sleeping{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the futex word is 32 bits");

struct Shared {
  Mailbox ping, pong;
};

void futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

void post(Mailbox& m, uint32_t message) {
  m.message.store(message);
  if (m.sleeping.load()) futex(m.message, FUTEX_WAKE, 1);  // shared: not FUTEX_PRIVATE_FLAG
}

void wait_for(Mailbox& m, uint32_t message, std::chrono::nanoseconds spin) {
  if (spin.count() > 0) {
    auto until = bench::Clock::now() + spin;
    for (int i = 0;; ++i) {
      if (m.message.load(std::memory_order_acquire) == message) return;
      _mm_pause();
      if (i % 16 == 15 && bench::Clock::now() >= until) break;
    }
  }
  for (uint32_t seen; (seen = m.message.load()) != message;) {
    m.sleeping.store(1);
    if (m.message.load() == seen) futex(m.message, FUTEX_WAIT, seen);
    m.sleeping.store(0);
  }
}

cpu_set_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  return set;
}

// The first two cores of those this process may use.
cpu_set_t two_cores() {
  cpu_set_t all = usable_cores(), two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++n;
  return two;
}

// Seconds for kTrips round trips between this process and a child, both on cores.
double round_trips(const cpu_set_t& cores, std::chrono::nanoseconds spin) {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("no shared memory for the hand-off");
  auto* shared = new (memory) Shared;
  cpu_set_t before = usable_cores();
  sched_setaffinity(0, sizeof cores, &cores);
  pid_t child = fork();
  if (child == 0) {
    for (uint32_t i = 0; i <= kTrips; ++i) {
      wait_for(shared->ping, i + 1, spin);
      post(shared->pong, i + 1);
    }
    _exit(0);
  }
  post(shared->ping, 1);  // one trip before the clock starts: both sides are running
  wait_for(shared->pong, 1, spin);
  auto t0 = bench::Clock::now();
  for (uint32_t i = 1; i <= kTrips; ++i) {
    post(shared->ping, i + 1);
    wait_for(shared->pong, i + 1, spin);
  }
  double s = bench::seconds_since(t0);
  waitpid(child, nullptr, 0);
  sched_setaffinity(0, sizeof before, &before);
  munmap(memory, sizeof(Shared));
  return s;
}

}  // namespace

std::vector<Figure> bench::handoff_figures() {
  std::vector<Figure> out;
  constexpr auto kSpin = std::chrono::microseconds(5);
  cpu_set_t all = usable_cores();
  for (auto [cores, where] : {std::pair{all, "all cores"}, {two_cores(), "2 cores"}}) {
    for (auto [spin, how] : {std::pair{std::chrono::nanoseconds(0), "futex alone"}, {kSpin, "5 us spin, then futex"}}) {
      Figure f{"host hand-off round trip, " + std::string(how) + ", " + where};
      for (int i = 0; i < kRepeats; ++i) f.seconds.push_back(round_trips(cores, spin));
      // Both: with the cores shared, a spin that misses its partner shows in the median.
      f.derived = {{"us/trip", f.min_s() / kTrips * 1e6},
                   {"median us/trip", f.median_s() / kTrips * 1e6},
                   {"cores", double(CPU_COUNT(&cores))}};
      out.push_back(f);
    }
  }
  return out;
}
