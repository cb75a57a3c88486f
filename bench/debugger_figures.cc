// What reverse execution under gdb costs: a reverse step 30 M instructions into a run, without
// and with a watchpoint set, and a reverse-continue over those 30 M, timed by gdb itself around
// each command (Debian's gdb against the machine's remote stub, one session).
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "figures.h"

namespace {

// The port the machine's stub listens on, from the line it writes on standard error.
int stub_port(const std::string& stderr_path) {
  for (int tries = 0; tries < 200; ++tries) {
    std::ifstream in(stderr_path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    size_t at = s.find("127.0.0.1:");
    if (at != std::string::npos) return std::stoi(s.substr(at + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("the machine offered gdb no port; see " + stderr_path);
}

// The session: spin() runs its 30 M instructions, then three reverse steps, three steps back
// to where they began, a watchpoint on the word main stores, and three reverse steps again;
// then, the watchpoint gone, three times back to the breakpoint at spin's start (a stop anywhere
// else ends the bench with the place it stopped) and on to its return.
const char kSteps[] = R"(break spin
continue
finish
next
next
python
import time
def timed(label, command):
    t = time.perf_counter()
    gdb.execute(command, to_string=True)
    print("%s %.6f" % (label, time.perf_counter() - t))
def steps(label):
    for _ in range(3):
        timed(label, "reverse-step")
    for _ in range(3):
        gdb.execute("step", to_string=True)
end
python steps("plain")
watch word
python steps("watched")
delete 2
python
for _ in range(3):
    timed("back", "reverse-continue")
    if gdb.selected_frame().name() != "spin":
        print("astray: the reverse-continue stopped in %s" % gdb.selected_frame().name())
    gdb.execute("finish", to_string=True)
end
kill
)";

}  // namespace

std::vector<bench::Figure> bench::debugger_figures() {
  if (std::system("command -v gdb >/dev/null") != 0) {
    fprintf(stderr, "bench: no gdb here; the reverse-step rows are left out\n");
    return {};
  }
  std::string dir = scratch_dir("debugger"), elf = std::string(GUEST_DIR) + "/long_history.elf";
  std::string machine_stderr = dir + "/machine.stderr", script = dir + "/steps.gdb";
  pid_t machine = fork();
  if (machine == 0) {
    int out = open("/dev/null", O_WRONLY), err = open(machine_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    execl(MACHINE_PATH, MACHINE_PATH, "run", "--gdb", elf.c_str(), nullptr);
    _exit(127);
  }
  std::ofstream(script) << "file " << elf
                        << "\nset tcp auto-retry off\ntarget remote 127.0.0.1:" << stub_port(machine_stderr) << "\n"
                        << kSteps;
  std::map<std::string, std::vector<double>> times;
  FILE* gdb = popen(("gdb -nx -q -batch -x " + script + " 2>&1").c_str(), "r");
  char line[512], label[32];
  double s = 0;
  std::string astray;
  while (gdb && fgets(line, sizeof line, gdb)) {
    if (sscanf(line, "%31s %lf", label, &s) == 2) times[label].push_back(s);
    if (std::strncmp(line, "astray: ", 8) == 0) astray = line + 8;
  }
  if (gdb) pclose(gdb);
  waitpid(machine, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (times["plain"].size() != 3 || times["watched"].size() != 3 || times["back"].size() != 3)
    throw std::runtime_error("gdb's session of reverse steps did not run through");
  if (!astray.empty()) throw std::runtime_error("gdb's session of reverse steps went astray: " + astray);
  return {Figure{"gdb reverse-step, 30 M instructions in", -1, times["plain"], {}},
          Figure{"gdb reverse-step, a watchpoint set, 30 M instructions in", -1, times["watched"], {}},
          Figure{"gdb reverse-continue 30 M instructions back", -1, times["back"], {}}};
}
