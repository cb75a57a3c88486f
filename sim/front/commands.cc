#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

#include "tar_index.h"

namespace sim {

namespace {

// The debugger sees the machine before it boots, so that arcvol can be stopped too. The console
// reads the host's standard input under run; cat's requests come from memory, which a replay has.
std::function<void(Session&, BootOptions&)> attach_debugger(const Command& c) {
  if (!c.debugger) return {};
  bool host_input = c.verb == "run";
  return [debugger = c.debugger, host_input](Session& s, BootOptions& boot) {
    debugger->attach(*s.machine, s.terminal, host_input ? &boot.console : nullptr);
  };
}

// Why cat prints nothing of a name it was asked for, in one line; "" when it prints the member.
std::string why_not_printed(const FrontDoor& f, const std::vector<IndexedHeader>& index, const IndexedHeader* h,
                            const std::string& name) {
  std::string listing = "; arcvol.sh ls " + f.archive + " lists its members";
  std::string under = name;
  while (!under.empty() && under.back() == '/') under.pop_back();
  under += "/";
  bool directory = h ? h->typeflag == '5' : std::any_of(index.begin(), index.end(), [&](const IndexedHeader& x) {
    return x.name.compare(0, under.size(), under) == 0;
  });
  if (directory) return f.command + ": " + name + " is a directory in " + f.archive + ", not a file" + listing;
  if (!h) return f.command + ": " + name + ": no such member in " + f.archive + listing;
  return "";
}

bool same_file(int a, int b) {
  struct stat x {
  }, y{};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// A line after the members: one of its own (after the member's last line) where standard error
// is the file the members went to.
void say_after_members(Session& s, const std::string& line) {
  if (same_file(STDOUT_FILENO, STDERR_FILENO)) s.terminal.line(line);
  else fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int run_program(Command& c) {
  Session s(c.machine, c.boot, SessionOptions{c.front.command}, c.views, attach_debugger(c));
  Process& program = s.machine->spawn(c.operands[0]);
  return s.run_to_end(&program);
}

// arccat takes one "SIZE NAME" line per member on its console. The sizes come from the
// archive's headers, read here as the driver reads them; every byte printed comes from
// arcvol's "read" replies. A name the driver does not hold is asked for all the same (arcvol
// answers it), and said here why it printed nothing; arccat's own lines are the system's. Of a
// member whose data the archive holds only part of, since it was cut short there, only that part
// is asked for (arcvol would send zeros for the rest), and the cut is said once the members are
// printed.
int cat(Command& c) {
  const FrontDoor& f = c.front;
  std::vector<IndexedHeader> index = index_headers(f.archive);
  ServedEntries served(index);
  int64_t archive_size = int64_t(std::filesystem::file_size(f.archive));
  std::vector<std::string> cuts;
  std::vector<std::string> members(c.operands.begin() + 1, c.operands.end());
  if (members.empty())
    for (const IndexedHeader& h : index)
      if (served.find(h.name) == &h && h.regular()) members.push_back(h.name);
  std::string requests;
  std::vector<std::string> not_printed;
  for (const std::string& name : members) {
    if (name.find('\n') != std::string::npos) {
      fprintf(stderr, "%s: a member name with a newline cannot be asked for\n", f.command.c_str());
      return 2;
    }
    const IndexedHeader* h = served.find(name);
    std::string why = why_not_printed(f, index, h, name);
    if (!why.empty()) not_printed.push_back(why);
    if (h && h->typeflag == '5') continue;
    uint32_t held = h ? uint32_t(std::clamp<int64_t>(archive_size - h->pos, 0, h->size)) : 0;
    if (h && held < h->size) cuts.push_back(cut_short(name, held, h->size));
    requests += std::to_string(held) + " " + name + "\n";
  }
  size_t given = 0;
  BootOptions boot = f.boot(c.boot);
  boot.console.input = [&](uint8_t* buf, size_t max) {
    size_t n = std::min(max, requests.size() - given);
    std::memcpy(buf, requests.data() + given, n);
    given += n;
    return n;
  };
  Session s(c.machine, boot, f.session(), c.views, attach_debugger(c));
  Process& client = s.machine->spawn(std::string(SYSROOT_DIR) + "/bin/arccat.elf");
  IndexWatch watch(s, f);
  int status = s.run_to_end(&client);
  if (watch.answered() && !watch.mounted()) {
    s.terminal.line(watch.failure());
    return 1;
  }
  for (const std::string& why : not_printed) say_after_members(s, why);
  for (const std::string& cut : cuts) say_after_members(s, f.command + ": " + cut);
  return not_printed.empty() && cuts.empty() ? status : std::max(status, 1);
}

// The index as arcvol holds it in its memory after the mount, walked from the handle the
// mount answered with, one line per entry: data offset, the size its header gives, type, name.
int ls(Command& c) {
  const FrontDoor& f = c.front;
  std::future<std::vector<IndexedHeader>> headers = std::async(std::launch::async, index_headers,
                                                               f.archive);  // beside the driver's walk
  Session s(c.machine, f.boot(c.boot), f.session(), c.views);
  if (!mount_archive(s, f)) return 1;
  std::vector<IndexedHeader> index = headers.get();
  std::unordered_map<int32_t, const IndexedHeader*> by_pos;
  by_pos.reserve(index.size());
  for (const IndexedHeader& h : index) by_pos[h.pos] = &h;
  Process& arcvol = *s.system->arcvol;
  for (uint32_t entry = s.system->vfs.mounts().back().fs; entry; entry = arcvol.read32(entry + 108)) {
    int32_t pos = int32_t(arcvol.read32(entry));
    std::string name = arcvol.read_string(entry + 4, 100);
    auto found = by_pos.find(pos);
    const IndexedHeader* h = found == by_pos.end() ? nullptr : found->second;
    char type = h && h->typeflag ? h->typeflag : '0';
    printf("%10d %10u %c %s\n", pos, h ? h->size : 0u, type, name.c_str());
  }
  return s.run_to_end(nullptr);
}

}  // namespace sim
