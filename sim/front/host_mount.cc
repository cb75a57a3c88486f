#include "host_mount.h"

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "host_file.h"
#include "machine/protocol.h"
#include "session.h"
#include "tar_tree.h"

namespace sim {

namespace {

constexpr int kHostPid = 1;
// The archive never changes under the mount, so whatever the kernel learns of it holds for as
// long as the mount stands: names, missing names, attributes and file contents alike.
constexpr double kForever = 365.0 * 24 * 3600;

// The machine runs on a thread of its own, the only one that touches it. FUSE's threads post
// their requests to it and wait for the replies, which come lent: each thread takes its own
// reply's bytes out of arcvol's memory, so requests in flight are served side by side on
// arcvol's handler threads and no one thread copies for all of them.
class MachineLoop {
 public:
  explicit MachineLoop(Machine& m) : m_(m), thread_([this] { loop(); }) {}
  ~MachineLoop() {
    m_.post([this] { stop_ = true; });
    thread_.join();
  }

  // The reply, or an empty one when none will ever come.
  Reply call(int pid, const std::string& name, const Bytes& request) {
    std::promise<Reply> promise;
    std::future<Reply> reply = promise.get_future();
    m_.post([&] {
      uint64_t id = next_id_++;
      in_flight_[id] = std::move(promise);
      m_.rpc_lent(kHostPid, pid, name, request, [this, id](Reply r) {
        auto it = in_flight_.find(id);
        it->second.set_value(std::move(r));
        in_flight_.erase(it);
      });
    });
    return reply.get();
  }

 private:
  static constexpr uint64_t kStep = 1'000'000'000;  // guest instructions the budget grows by at a time

  void loop() {
    while (!stop_) {
      RunResult r = m_.run();
      if (r.end == RunResult::End::budget) m_.extend_budget(kStep);
      if (r.end == RunResult::End::budget || stop_) continue;
      // Nothing can run, and no lent reply is still to be given back: the requests still
      // waiting will never be answered (their handler died).
      if (m_.replies_lent() == 0) give_up();
      m_.wait_for_posts();
    }
    give_up();
  }

  void give_up() {
    for (auto& [id, promise] : in_flight_) promise.set_value(Reply{});
    in_flight_.clear();
  }

  Machine& m_;
  bool stop_ = false;  // these three are the machine thread's alone
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::promise<Reply>> in_flight_;
  std::thread thread_;
};

// What the FUSE handlers serve: the tree by inode (the kernel names nodes by the inode it was
// told), each directory's parent, and the files' handles in arcvol.
struct Mounted {
  TarTree tree;
  struct stat archive {};  // the root's times
  std::vector<const TarNode*> nodes;
  std::vector<uint64_t> parents;
  std::unique_ptr<HostFiles> files;
  // Whether the kernel sends FUSE OPEN: only where a file is cut short, whose reads must reach
  // the mount as asked (see on_open); else it keeps every file's pages without asking.
  bool opens = false;

  void index(const TarNode& n, uint64_t parent) {
    if (n.inode >= nodes.size()) {
      nodes.resize(n.inode + 1);
      parents.resize(n.inode + 1);
    }
    nodes[n.inode] = &n;
    parents[n.inode] = parent;
    if (n.kind == TarNode::Kind::file && n.held < n.size) opens = true;
    for (auto& [name, child] : n.children) index(*child, n.inode);
  }
};

Mounted& mounted(fuse_req_t req) { return *static_cast<Mounted*>(fuse_req_userdata(req)); }

const TarNode* node(fuse_req_t req, fuse_ino_t ino) {
  const Mounted& m = mounted(req);
  return ino < m.nodes.size() ? m.nodes[ino] : nullptr;
}

mode_t file_type(TarNode::Kind kind) {
  switch (kind) {
    case TarNode::Kind::directory: return S_IFDIR;
    case TarNode::Kind::file: return S_IFREG;
    case TarNode::Kind::symlink: return S_IFLNK;
    case TarNode::Kind::fifo: return S_IFIFO;
    case TarNode::Kind::character_device: return S_IFCHR;
    case TarNode::Kind::block_device: return S_IFBLK;
  }
  return 0;
}

timespec at(TarTime t) { return timespec{time_t(t.sec), long(t.nsec)}; }

struct stat attributes(const Mounted& m, const TarNode& n) {
  struct stat st {};
  st.st_mode = file_type(n.kind) | n.mode;
  st.st_ino = ino_t(n.inode);
  st.st_nlink = n.links;
  if (n.kind == TarNode::Kind::file) st.st_size = off_t(n.size);
  if (n.kind == TarNode::Kind::symlink) st.st_size = off_t(n.link.size());
  st.st_rdev = makedev(n.device_major, n.device_minor);
  st.st_uid = n.uid;
  st.st_gid = n.gid;
  st.st_blocks = blkcnt_t((st.st_size + 511) / 512);
  st.st_mtim = at(n.mtime);
  st.st_atim = at(n.atime);
  st.st_ctim = at(n.ctime);
  if (&n == m.tree.root.get()) {
    st.st_atim = m.archive.st_atim;
    st.st_mtim = m.archive.st_mtim;
    st.st_ctim = m.archive.st_ctim;
  }
  return st;
}

fuse_entry_param entry(const Mounted& m, const TarNode& n) {
  fuse_entry_param e{};
  e.ino = n.inode;
  e.attr = attributes(m, n);
  e.attr_timeout = e.entry_timeout = kForever;
  return e;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const TarNode* p = node(req, parent);
  if (!p) return void(fuse_reply_err(req, ENOENT));
  if (p->kind != TarNode::Kind::directory) return void(fuse_reply_err(req, ENOTDIR));
  auto it = p->children.find(name);
  if (it == p->children.end()) {
    fuse_entry_param none{};  // inode 0: the name is not there, for as long as the mount stands
    none.entry_timeout = kForever;
    return void(fuse_reply_entry(req, &none));
  }
  fuse_entry_param e = entry(mounted(req), *it->second);
  fuse_reply_entry(req, &e);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const TarNode* n = node(req, ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  struct stat st = attributes(mounted(req), *n);
  fuse_reply_attr(req, &st, kForever);
}

void on_readlink(fuse_req_t req, fuse_ino_t ino) {
  const TarNode* n = node(req, ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  if (n->kind != TarNode::Kind::symlink) return void(fuse_reply_err(req, EINVAL));
  fuse_reply_readlink(req, n->link.c_str());
}

// Where no file is cut short the first open answers ENOSYS, and the kernel sends no open after
// it, keeping each file's pages as it would have with keep_cache. A file of an archive cut
// inside its bytes is read as the program asked (direct_io): through the page cache its reads
// would span whole pages past the cut, and the kernel fills a short answer there with zeros.
void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const TarNode* n = node(req, ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  if (n->kind == TarNode::Kind::directory) return void(fuse_reply_err(req, EISDIR));
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return void(fuse_reply_err(req, EROFS));
  Mounted& m = mounted(req);
  if (!m.opens) return void(fuse_reply_err(req, ENOSYS));
  uint32_t handle = 0;
  if (int error = m.files->handle(*n, handle)) return void(fuse_reply_err(req, -error));
  if (n->held < n->size) fi->direct_io = 1;
  else fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// The reply goes to the kernel straight from where arcvol left it; only a sparse file's reads,
// laid out among zeros, are put together here first.
void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const TarNode* n = node(req, ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  HostFiles& files = *mounted(req).files;
  if (n->sparse) {
    std::vector<char> laid(size);
    int got = files.read(*n, laid.data(), size, off);
    if (got < 0) return void(fuse_reply_err(req, -got));
    return void(fuse_reply_buf(req, laid.data(), size_t(got)));
  }
  Reply reply;
  const uint8_t* bytes = nullptr;
  int got = files.lend(*n, size, off, reply, bytes);
  if (got < 0) return void(fuse_reply_err(req, -got));
  fuse_reply_buf(req, reinterpret_cast<const char*>(bytes), size_t(got));
}

// A directory's entries as they were when it was opened: ".", "..", then its children.
struct Listing {
  std::vector<std::pair<std::string, const TarNode*>> entries;
};

void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const TarNode* n = node(req, ino);
  if (!n) return void(fuse_reply_err(req, ENOENT));
  if (n->kind != TarNode::Kind::directory) return void(fuse_reply_err(req, ENOTDIR));
  auto* listing = new Listing;
  listing->entries.reserve(n->children.size() + 2);
  listing->entries.emplace_back(".", n);
  listing->entries.emplace_back("..", mounted(req).nodes[mounted(req).parents[ino]]);
  for (auto& [name, child] : n->children) listing->entries.emplace_back(name, child.get());
  fi->fh = reinterpret_cast<uintptr_t>(listing);
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<Listing*>(fi->fh);
  fuse_reply_err(req, 0);
}

// The entries from the one at off on, as many as fit in size bytes. With plus, each comes with
// its attributes, so that a walk of the tree need not look each one up.
void list(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  const Listing& listing = *reinterpret_cast<const Listing*>(fi->fh);
  const Mounted& m = mounted(req);
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = size_t(std::max<off_t>(off, 0)); i < listing.entries.size(); ++i) {
    const auto& [name, n] = listing.entries[i];
    fuse_entry_param e = entry(m, *n);
    size_t room = size - used;
    size_t len = plus ? fuse_add_direntry_plus(req, buf.data() + used, room, name.c_str(), &e, off_t(i + 1))
                      : fuse_add_direntry(req, buf.data() + used, room, name.c_str(), &e.attr, off_t(i + 1));
    if (len > room) break;
    used += len;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void on_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  list(req, size, off, fi, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  list(req, size, off, fi, true);
}

// Room for the kernel to read ahead and to keep several reads of one reader in flight.
constexpr unsigned kBackground = 64;

void on_init(void*, fuse_conn_info* conn) {
  conn->max_readahead = UINT_MAX;  // all the kernel offers
  conn->max_background = kBackground;
  conn->congestion_threshold = kBackground * 3 / 4;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;  // always with attributes
}

// The kernel's read-ahead for the mount's files, in KiB. FUSE's INIT can only lower the kernel's
// default (128 KiB), so the mount's device gets more through its sysfs file where the host lets
// it (as root); elsewhere reads go with the default.
constexpr int kReadAheadKib = 8192;

// real is the mount point's path as the kernel knows it, found before the mount: once it stands,
// a look at it would wait for the mount's own answer.
void widen_read_ahead(const std::string& real) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (mountinfo_unescaped(point) == real)
      std::ofstream("/sys/class/bdi/" + device + "/read_ahead_kb") << kReadAheadKib << "\n";
  }
}

// FUSE splits "-o" at every comma that no backslash escapes, and takes a backslash as the
// escape of the character after it.
std::string escaped_option(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int serve_host_mount(MachineOptions options, BootOptions boot, Views views, const FrontDoor& front,
                     const std::string& dir) {
  if (std::string problem = mount_point_problem(front, dir); !problem.empty()) {
    fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  Mounted m;
  ::stat(front.archive.c_str(), &m.archive);
  // The host reads the tree beside the driver's walk of the first window, the whole archive.
  // Where the tree needs windows of their own, the machine boots again with them as its disks.
  std::future<TarTree> tree = std::async(std::launch::async, read_tar_tree, front.archive);
  auto session = std::make_unique<Session>(options, front.boot(boot), front.session(), views);
  bool up = mount_archive(*session, front);
  m.tree = tree.get();
  if (up && m.tree.windows.size() > 1) {
    session.reset();
    session = std::make_unique<Session>(options, front.boot(boot, m.tree.windows), front.session(), views);
    up = mount_archive(*session, front, m.tree.windows);
  }
  if (!up) return 1;
  Session& s = *session;
  keep_walked_reads(s, front);
  for (const std::string& line : m.tree.index_ends) fprintf(stderr, "%s: %s\n", front.command.c_str(), line.c_str());
  for (const std::string& why : m.tree.skipped)
    fprintf(stderr, "%s: not served: %s\n", front.command.c_str(), why.c_str());
  for (const auto& [path, why] : m.tree.unserved)
    fprintf(stderr, "%s: not served, so reads fail with EIO: %s: %s\n", front.command.c_str(), path.c_str(),
            why.c_str());
  if (std::string cut = cut_files(*m.tree.root); !cut.empty())
    fprintf(stderr, "%s: cut short, so reads past the cut fail with EIO: %s\n", front.command.c_str(), cut.c_str());
  m.index(*m.tree.root, m.tree.root->inode);

  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.open = on_open;
  ops.read = on_read;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.readdirplus = on_readdirplus;
  ops.releasedir = on_releasedir;
  // The mount table names the archive wherever it is looked at from.
  std::string fs_options = "ro,nodev,default_permissions,fsname=arcvol:" +
                           escaped_option(std::filesystem::absolute(front.archive).lexically_normal().string()) +
                           ",subtype=arcvol";
  std::vector<std::string> args = {"arcvol", "-o", fs_options};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // fuse_session_new leaves fargs holding a heap copy of the arguments, which is ours to free.
  fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  std::error_code unknown;
  std::string real_dir = std::filesystem::canonical(dir, unknown).string();
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, &m);
  if (!se || fuse_session_mount(se, dir.c_str()) != 0) {
    if (se) fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    fprintf(stderr, "%s: cannot mount at %s (FUSE's reason is above)\n", front.command.c_str(), dir.c_str());
    return 1;
  }
  widen_read_ahead(real_dir);
  if (isatty(STDERR_FILENO)) fprintf(stderr, "%s\n", mounted_line(front, dir).c_str());
  // A mount started in the background of a script inherits SIGINT ignored, and FUSE only
  // takes signals that are at their default: Ctrl-C and kill end every mount the same way.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  fuse_set_signal_handlers(se);
  // Each FUSE thread with a descriptor of its own, so that requests reach them side by side.
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 16);
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  int served;
  {
    MachineLoop loop(*s.machine);
    m.files = std::make_unique<HostFiles>(s.system->arcvol->pid(),
                                          [&loop](int pid, const std::string& name, const Bytes& request) {
                                            return loop.call(pid, name, request);
                                          });
    served = fuse_session_loop_mt(se, cfg);
    m.files.reset();
  }
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  fuse_opt_free_args(&fargs);
  int status = s.run_to_end(nullptr);
  return served < 0 ? 1 : status;  // a positive value is the signal that ended the loop
}

}  // namespace sim
