// One figure of the benchmark table: the guest instructions of one run (exact, the machine
// counts them) and the wall time of every run, with what derives from them. Each group of
// figures comes from its own unit; main.cc prints them as one table and keeps them as JSON.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel/machine.h"

namespace bench {

struct Figure {
  std::string name;
  double instructions = -1;                             // of one run; -1 when not a guest figure
  std::vector<double> seconds;                          // wall time of each run
  std::vector<std::pair<std::string, double>> derived;  // "MB/s" 12.5, "instr/byte" 9.1, ...

  double min_s() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double median_s() const {
    if (seconds.empty()) return 0;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double value(const std::string& key) const {
    for (auto& [k, v] : derived)
      if (k == key) return v;
    return 0;
  }
};

// A scratch directory of this run's for the group named, made on first use; the group removes it.
inline std::string scratch_dir(const std::string& group) {
  std::string d = std::filesystem::temp_directory_path() / ("arcvol-bench-" + group + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// A shell command the figures need; throws when it fails.
inline void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs run() `repeats` times; each run returns the guest instructions it took, and the figure
// keeps the last (they are the same every time: the machine is deterministic).
inline Figure measure(const std::string& name, int repeats, const std::function<uint64_t()>& run) {
  Figure f{name};
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    uint64_t n = run();
    f.seconds.push_back(seconds_since(t0));
    f.instructions = double(n);
  }
  return f;
}

// The machines each guest figure is measured on: the emulated one, and the native one where
// the host can run it. The native machine counts no instructions; its rows' names end in
// " (native)".
std::vector<sim::Cpu> machines();
inline std::string on(sim::Cpu cpu) { return cpu == sim::Cpu::native ? " (native)" : ""; }
inline sim::MachineOptions options_for(sim::Cpu cpu, sim::MachineOptions o = {}) {
  o.cpu = cpu;
  return o;
}

// The groups of the table, each measured in the same run of the benchmark.
std::vector<Figure> machine_figures();     // the machine against bare Unicorn; RPC round trips
std::vector<Figure> heap_figures();        // malloc+free pairs
std::vector<Figure> arcvol_figures();      // mount, open and read through arcvol
std::vector<Figure> copy_figures();        // of those, the 16 MiB copies and reads alone
std::vector<Figure> handoff_figures();     // futex hand-offs between two host processes
std::vector<Figure> gate_figures();        // a kernel call from 32-bit code: the gate and the trap
std::vector<Figure> window_figures();      // archives past 2 GiB, served as windows: cat and the mount
std::vector<Figure> mount_figures();       // the host mount beside squashfuse and bindfs
std::vector<Figure> compressed_figures();  // .tar.gz and .tar.zst mounted beside archivemount
std::vector<Figure> debugger_figures();    // reverse steps under gdb, with and without a watchpoint

// The proportional set sizes of a process and of every process it started, summed, in MiB.
double tree_pss_mib(pid_t root);

// tar -xOf, archivemount and our host mount reading the member of archive that holds the bytes
// of member_file, with ratios to our_read_mbs (the guest client's 64 KiB-chunk read, on the native
// machine where there is one).
void side_by_side(std::vector<Figure>& out, const std::string& archive, const std::string& member,
                  const std::string& member_file, double our_read_mbs);

}  // namespace bench
