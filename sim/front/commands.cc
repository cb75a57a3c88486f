#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sparse_map.h"
#include "tar_index.h"
#include "tar_listing.h"
#include "tar_tree.h"
#include "windows.h"

namespace sim {

namespace {

constexpr size_t kLongestIndexedName = 99;  // arcvol keeps a name field's first 99 bytes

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
std::string why_not_printed(const sim::FrontDoor& f, const std::vector<sim::IndexedHeader>& index,
                            const sim::IndexedHeader* h, const std::string& name) {
  std::string listing = "; arcvol.sh ls " + f.archive + " lists its members";
  std::string under = name;
  while (!under.empty() && under.back() == '/') under.pop_back();
  under += "/";
  bool directory = h ? h->typeflag == '5' : std::any_of(index.begin(), index.end(), [&](const sim::IndexedHeader& x) {
    return x.name.compare(0, under.size(), under) == 0;
  });
  if (directory) return f.command + ": " + name + " is a directory in " + f.archive + ", not a file" + listing;
  if (!h) return f.command + ": " + name + ": no such member in " + f.archive + listing;
  return "";
}

// Where the bytes a hard link reads start in the archive: those of the file extraction links it
// to, the one at its target's path by then. 0 when it links to no file.
int64_t linked_bytes(const sim::TarTree& tree, const sim::IndexedHeader& link) {
  auto m = std::find_if(tree.members.begin(), tree.members.end(),
                        [&](const sim::TarMember& x) { return x.header == link.header; });
  return m == tree.members.end() ? 0 : m->data_pos;
}

// Every file node of the tree, by where its bytes start, with a path of it.
void files_by_data(const sim::TarNode& n, const std::string& path,
                   std::unordered_map<int64_t, std::pair<const sim::TarNode*, std::string>>& out) {
  if (n.kind == sim::TarNode::Kind::file) out.emplace(n.data_pos, std::make_pair(&n, path));
  for (const auto& [name, child] : n.children) files_by_data(*child, path.empty() ? name : path + "/" + name, out);
}

// A path as arccat's request line holds it: a newline as \n, a backslash as \\.
std::string request_path(const std::string& path) {
  std::string line;
  for (char c : path) line += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
  return line;
}

bool same_file(int a, int b) {
  struct stat x {
  }, y{};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// A line after the members: one of its own (after the member's last line) where standard error
// is the file the members went to.
void say_after_members(sim::Session& s, const std::string& line) {
  if (same_file(STDOUT_FILENO, STDERR_FILENO)) s.terminal.line(line);
  else fprintf(stderr, "%s\n", line.c_str());
}

// The index as arcvol holds it in its memory after the mount, walked from the handle the mount
// answered with, the last header first: each entry's data offset and name.
std::vector<std::pair<int32_t, std::string>> driver_index(sim::Session& s) {
  std::vector<std::pair<int32_t, std::string>> entries;
  sim::Process& arcvol = *s.system->arcvol;
  for (uint32_t entry = s.system->vfs.mounts().back().fs; entry; entry = arcvol.read32(entry + 108))
    entries.emplace_back(int32_t(arcvol.read32(entry)), arcvol.read_string(entry + 4, 100));
  return entries;
}

// ls --index: one line per entry of the driver's index: data offset, the size its header gives,
// type, name.
int ls_index(Command& c) {
  const sim::FrontDoor& f = c.front;
  std::future<std::vector<sim::IndexedHeader>> headers = std::async(std::launch::async, sim::index_headers,
                                                                    f.archive);  // beside the driver's walk
  std::future<sim::TarTree> tree = std::async(std::launch::async, sim::read_tar_tree, f.archive);
  sim::Session s(c.machine, f.boot(c.boot), f.session(), c.views);
  if (!sim::mount_archive(s, f)) return 1;
  std::vector<sim::IndexedHeader> index = headers.get();
  // The index is the first window's: the line says where it ends before the archive does.
  sim::TarTree whole = tree.get();
  sim::keep_walked_reads(s, f);
  for (const std::string& line : whole.index_ends) s.terminal.line(f.command + ": " + line);
  std::unordered_map<int32_t, const sim::IndexedHeader*> by_pos;
  by_pos.reserve(index.size());
  for (const sim::IndexedHeader& h : index) by_pos[h.pos] = &h;
  for (const auto& [pos, name] : driver_index(s)) {
    auto found = by_pos.find(pos);
    const sim::IndexedHeader* h = found == by_pos.end() ? nullptr : found->second;
    char type = h && h->typeflag ? h->typeflag : '0';
    printf("%10d %10u %c %s\n", pos, h ? h->size : 0u, type, name.c_str());
    sim::check_stdout(f.command);
  }
  if (fflush(stdout) != 0) sim::stdout_failed(f.command);
  int status = s.run_to_end(nullptr);
  return whole.index_short ? std::max(status, 1) : status;
}

}  // namespace

int run_program(Command& c) {
  Session s(c.machine, c.boot, SessionOptions{c.front.command}, c.views, attach_debugger(c));
  Process& program = s.machine->spawn(c.operands[0]);
  return s.run_to_end(&program);
}

// arccat takes one "SIZE PATH" line per member on its console (see request_path). The sizes come from the
// archive's headers, read here as the driver reads them; every byte printed comes from
// arcvol's "read" replies. A name the driver does not hold is asked for all the same (arcvol
// answers it), and said here why it printed nothing; arccat's own lines are the system's. Of a
// member whose data the archive holds only part of, since it was cut short there, only that part
// is asked for (arcvol would send zeros for the rest), and the cut is said once the members are
// printed. A hard link prints the bytes of the file it links to. A sparse member is asked for as it is stored, its
// chunks one after another, and its holes are put back here as zeros between them; one whose map cannot be read is not
// asked for.
//
// A member is asked for by the path tar -t prints or by the name arcvol indexes; either way it
// is read from the window that serves that file (see front/windows.h), and one no window can
// serve is said so and not asked for. With no members named, every file is printed, in archive
// order.
int cat(Command& c) {
  const sim::FrontDoor& f = c.front;
  std::future<sim::TarTree> read = std::async(std::launch::async, sim::read_tar_tree, f.archive);  // beside the index
  std::vector<sim::IndexedHeader> index = sim::index_headers(f.archive);
  sim::ServedEntries served(index);
  sim::TarTree tree = read.get();
  // The tree's files by where their bytes start, with their paths: a file whose path a later
  // header took is still there through a hard link made to it.
  std::unordered_map<int64_t, std::pair<const sim::TarNode*, std::string>> by_data;
  for (const std::string& path : tree.files) by_data[tree.find(path)->data_pos] = {tree.find(path), path};
  files_by_data(*tree.root, "", by_data);
  int64_t archive_size = sim::open_archive(f.archive)->size();
  std::vector<std::string> cuts;
  std::vector<std::string> members(c.operands.begin() + 1, c.operands.end());
  if (members.empty()) members = tree.files;
  std::string requests;
  std::vector<std::string> not_printed;
  sim::Session* session = nullptr;
  sim::StoredAsFiles output([&session, &f](const uint8_t* b, size_t n) {
    session->terminal.text(stdout, b, n);
    sim::check_stdout(f.command);
  });
  for (const std::string& name : members) {
    const sim::TarNode* n = tree.find(name);
    const sim::IndexedHeader* h = nullptr;
    if (!n || n->kind != sim::TarNode::Kind::file) {
      h = served.find(name);
      std::string why = why_not_printed(f, index, h, name);
      if (!why.empty()) not_printed.push_back(why);
      if (h && h->typeflag == '5') continue;
      // A hard link reads the bytes of the file extraction links it to: the one at its target's
      // path by then.
      int64_t bytes_at = !h ? 0 : h->typeflag == '1' ? linked_bytes(tree, *h) : h->header + 512;
      auto same = bytes_at ? by_data.find(bytes_at) : by_data.end();
      n = same == by_data.end() ? nullptr : same->second.first;
      if (h && h->typeflag == '1' && !n) {
        not_printed.push_back(f.command + ": " + name + " is a hard link to no file arcvol serves in " + f.archive);
        continue;
      }
    }
    if (n && n->sparse && !n->sparse->fault.empty()) {
      not_printed.push_back(f.command + ": " + name + ": " + n->sparse->fault);
      continue;
    }
    if (n && !n->served) {
      auto own = by_data.find(n->data_pos);
      std::string why = own == by_data.end() ? "" : tree.unserved[own->second.second];
      not_printed.push_back(f.command + ": " + name + ": not served: " + why);
      continue;
    }
    // A header the tree holds no file of (an earlier copy of a path, a type tar does not
    // extract) is read where the archive's own index finds it.
    // A name the archive's index does not hold is asked for all the same: arcvol answers it. One
    // longer than any name arcvol keeps is not: no request line holds it.
    if (!n && !h && name.size() > kLongestIndexedName) continue;
    std::string path = n ? sim::mount_point(n->window) + "/" + n->index_name : "/mnt/" + name;
    int64_t data = n ? n->data_pos : h ? h->header + 512 : 0;
    if (n && n->sparse) {
      // Of a sparse member, arccat prints the data it stores, laid out here as the file it is.
      const sim::SparseMap& m = *n->sparse;
      uint64_t held = uint64_t(std::clamp<int64_t>(archive_size - data, 0, int64_t(m.stored())));
      if (m.file_held(held) < m.size) cuts.push_back(sim::cut_short(name, m.file_held(held), m.size));
      requests += std::to_string(output.sparse(m, held)) + " " + request_path(path) + "\n";
      continue;
    }
    uint64_t size = n ? n->size : h ? h->size : 0;
    uint64_t held = uint64_t(std::clamp<int64_t>(archive_size - data, 0, int64_t(size)));
    if (held < size) cuts.push_back(sim::cut_short(name, held, size));
    output.plain(held);
    requests += std::to_string(held) + " " + request_path(path) + "\n";
  }
  size_t given = 0;
  sim::BootOptions boot = f.boot(c.boot, tree.windows);
  boot.console.input = [&](uint8_t* buf, size_t max) {
    size_t n = std::min(max, requests.size() - given);
    std::memcpy(buf, requests.data() + given, n);
    given += n;
    return n;
  };
  auto debug = attach_debugger(c);
  sim::Session s(c.machine, boot, f.session(), c.views, [&](sim::Session& booting, sim::BootOptions& b) {
    session = &booting;
    b.console.output = [&output](const uint8_t* bytes, size_t n) { output.write(bytes, n); };
    if (debug) debug(booting, b);
  });
  if (!sim::mount_windows(s, f, tree.windows)) return 1;
  sim::Process& client = s.machine->spawn(std::string(SYSROOT_DIR) + "/bin/arccat.elf");
  sim::IndexWatch watch(s, f);
  int status = s.run_to_end(&client);
  sim::keep_walked_reads(s, f);
  if (watch.answered() && !watch.mounted()) {
    s.terminal.line(watch.failure());
    return 1;
  }

  output.finish();
  // A block that is no header was walked past, as tar does, and said, as tar says it.
  std::vector<std::string> skipped = sim::skipped_blocks(tree, f.archive);
  for (const std::string& line : skipped) say_after_members(s, f.command + ": " + line);
  for (const std::string& line : tree.index_ends) say_after_members(s, f.command + ": " + line);
  for (const std::string& why : not_printed) say_after_members(s, why);
  for (const std::string& cut : cuts) say_after_members(s, f.command + ": " + cut);
  return not_printed.empty() && cuts.empty() && skipped.empty() ? status : std::max(status, 1);
}

// The members as tar -tv lists them, read from the headers on the host while arcvol indexes the
// archive (the mount still says whatever keeps arcvol from serving it). An archive cut short or
// a block that is no header, and an index of arcvol's that ends before the members do, are said
// after them, with status 1, as tar says an archive ends unexpectedly.
int ls(Command& c) {
  if (c.index) return ls_index(c);
  const sim::FrontDoor& f = c.front;
  setlocale(LC_CTYPE, "");  // which bytes of a name are characters that print, before the lines are made
  // The lines and what is said after them are made beside the driver's walk: at a million
  // members they take a second. The tree's nodes, which ls lists none of, are freed there too,
  // beside the lines being made, rather than after the machine's run.
  struct Listed {
    std::string lines;
    std::vector<std::string> faults, index_ends;
    bool index_short = false;
  };
  std::future<Listed> read = std::async(std::launch::async, [&f] {
    sim::TarTree tree = sim::read_tar_tree(f.archive);
    std::jthread free_nodes([root = std::move(tree.root)]() mutable { root.reset(); });
    Listed l{sim::listing(tree), sim::skipped_blocks(tree, f.archive), std::move(tree.index_ends), tree.index_short};
    if (std::string end = sim::unlisted_end(tree, f.archive); !end.empty()) l.faults.push_back(end);
    return l;
  });
  sim::Session s(c.machine, f.boot(c.boot), f.session(), c.views);
  if (!sim::mount_archive(s, f)) return 1;
  Listed listed = read.get();
  sim::keep_walked_reads(s, f);
  if (fwrite(listed.lines.data(), 1, listed.lines.size(), stdout) != listed.lines.size() || fflush(stdout) != 0)
    sim::stdout_failed(f.command);
  int status = s.run_to_end(nullptr);
  for (const std::string& fault : listed.faults) say_after_members(s, f.command + ": " + fault);
  // Where arcvol's index ends early the members after it are served through further windows;
  // one that stops short within a request's reach is an index short of the archive all the same.
  for (const std::string& line : listed.index_ends) say_after_members(s, f.command + ": " + line);
  if (!listed.faults.empty() || listed.index_short) status = std::max(status, 1);
  return status;
}

}  // namespace sim
