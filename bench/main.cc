// The benchmark: one table of every figure, measured in this run, as guest instructions (exact)
// and wall time (the minimum and median of several runs), with what derives from them. The
// figures are also kept as JSON in DIR/results.json; the figures of the run before, when there
// are any, give the change of every median and instruction count.
//
//   arcvol_bench DIR [GROUP...]    GROUP: machine heap arcvol copy handoff gate windows mounts
//                                  compressed (default: all but copy, whose rows the arcvol group holds)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cpu/native/native_cpu.h"
#include "figures.h"

namespace {

// One figure a line, so that the previous run can be read back without a JSON library.
std::string json_line(const bench::Figure& f) {
  std::ostringstream s;
  s.precision(10);
  s << "{\"name\": \"" << f.name << "\", \"instructions\": " << f.instructions << ", \"min_s\": " << f.min_s()
    << ", \"median_s\": " << f.median_s();
  for (auto& [k, v] : f.derived) s << ", \"" << k << "\": " << (std::isfinite(v) ? v : 0);
  return s.str() + "}";
}

double field(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\": ");
  return at == std::string::npos ? NAN : std::stod(line.substr(at + key.size() + 4));
}

std::map<std::string, std::pair<double, double>> previous_run(const std::string& path) {
  std::map<std::string, std::pair<double, double>> out;  // name -> (instructions, median)
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("{\"name\": \"");
    if (at == std::string::npos) continue;
    size_t end = line.find('"', at + 10);
    out[line.substr(at + 10, end - at - 10)] = {field(line, "instructions"), field(line, "median_s")};
  }
  return out;
}

std::string change(double now, double before) {
  if (!std::isfinite(before) || before <= 0 || now < 0) return "";
  char buf[32];
  snprintf(buf, sizeof buf, "%+.1f%%", (now / before - 1) * 100);
  return buf;
}

std::string seconds(double s) {
  char buf[32];
  if (s <= 0) return "-";
  if (s < 1e-3) snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
  else if (s < 1) snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  else snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

}  // namespace

std::vector<sim::Cpu> bench::machines() {
  static const std::vector<sim::Cpu> kinds = [] {
    std::string why;
    if (sim::native_machine_available(&why)) return std::vector<sim::Cpu>{sim::Cpu::emulated, sim::Cpu::native};
    fprintf(stderr, "bench: no native machine here (%s); its rows are left out\n", why.c_str());
    return std::vector<sim::Cpu>{sim::Cpu::emulated};
  }();
  return kinds;
}

int main(int argc, char** argv) {
  const std::vector<std::pair<std::string, std::vector<bench::Figure> (*)()>> groups = {
      {"machine", bench::machine_figures},       {"heap", bench::heap_figures},
      {"arcvol", bench::arcvol_figures},         {"copy", bench::copy_figures},
      {"handoff", bench::handoff_figures},       {"gate", bench::gate_figures},
      {"windows", bench::window_figures},        {"mounts", bench::mount_figures},
      {"compressed", bench::compressed_figures}, {"debugger", bench::debugger_figures}};
  std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
  bool known = std::all_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
    return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c; });
  });
  if (argc < 2 || !known) {
    fprintf(stderr,
            "usage: arcvol_bench DIR [machine|heap|arcvol|copy|handoff|gate|windows|mounts|compressed|debugger...]\n");
    return 2;
  }
  std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  std::string results = dir + "/results.json";
  auto before = previous_run(results);

  std::vector<bench::Figure> all;
  for (const auto& [name, group] : groups) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
    if (chosen.empty() && name == "copy") continue;  // its rows are the arcvol group's own
    std::vector<bench::Figure> g = group();
    all.insert(all.end(), g.begin(), g.end());
  }

  printf("%-58s %14s %10s %10s %9s %9s  %s\n", "figure", "instructions", "min", "median", "instr +/-", "median +/-",
         "derived");
  for (const bench::Figure& f : all) {
    std::pair<double, double> was = before.count(f.name) ? before[f.name] : std::pair<double, double>{NAN, NAN};
    std::string derived;
    for (auto& [k, v] : f.derived) {
      char buf[64];
      snprintf(buf, sizeof buf, "%s%.3g %s", derived.empty() ? "" : ", ", v, k.c_str());
      derived += buf;
    }
    char instructions[32] = "-";
    if (f.instructions >= 0) snprintf(instructions, sizeof instructions, "%.0f", f.instructions);
    printf("%-58s %14s %10s %10s %9s %9s  %s\n", f.name.c_str(), instructions, seconds(f.min_s()).c_str(),
           seconds(f.median_s()).c_str(), change(f.instructions, was.first).c_str(),
           change(f.median_s(), was.second).c_str(), derived.c_str());
  }

  std::ofstream out(results);
  out << "[\n";
  for (size_t i = 0; i < all.size(); ++i) out << "  " << json_line(all[i]) << (i + 1 < all.size() ? "," : "") << "\n";
  out << "]\n";
  printf("\nfigures kept in %s%s\n", results.c_str(), before.empty() ? "" : "; changes are against the run before");
  return 0;
}
