#include "host_mount.h"

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "host_file.h"
#include "machine/protocol.h"
#include "session.h"
#include "tar_tree.h"

namespace sim {

namespace {

constexpr int kHostPid = 1;

// The machine runs on a thread of its own. FUSE's threads hand it requests and wait for the
// replies; it delivers every request as an RPC of its own, so requests in flight are served
// side by side on arcvol's handler threads, and it runs the machine in short steps so that a
// request that arrives meanwhile is delivered at once rather than after a long read.
class MachineLoop {
 public:
  explicit MachineLoop(Machine& m) : m_(m), thread_([this] { loop(); }) {}
  ~MachineLoop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The reply, or nothing when no reply will ever come.
  Bytes call(int pid, const std::string& name, Bytes request) {
    auto job = std::make_shared<Job>(Job{pid, name, std::move(request), {}});
    std::future<Bytes> reply = job->reply.get_future();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return {};
      pending_.push_back(job);
    }
    cv_.notify_all();
    return reply.get();
  }

 private:
  struct Job {
    int pid;
    std::string name;
    Bytes request;
    std::promise<Bytes> reply;
  };
  static constexpr uint64_t kStep = 2'000'000;  // instructions between looks at new requests

  void loop() {
    std::map<uint64_t, std::shared_ptr<Job>> in_flight;  // this thread's alone
    uint64_t next_id = 0;
    for (;;) {
      std::deque<std::shared_ptr<Job>> fresh;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !pending_.empty() || !in_flight.empty(); });
        if (stop_) break;
        fresh.swap(pending_);
      }
      for (auto& job : fresh) {
        uint64_t id = next_id++;
        in_flight[id] = job;
        m_.rpc(kHostPid, job->pid, job->name, job->request, [&in_flight, id](const Bytes& reply) {
          auto it = in_flight.find(id);
          it->second->reply.set_value(reply);
          in_flight.erase(it);
        });
      }
      if (in_flight.empty()) continue;
      uint64_t until = m_.instructions() + kStep;
      if (until > m_.options().instruction_budget) m_.extend_budget(until - m_.options().instruction_budget);
      if (m_.run().end == RunResult::End::idle) {
        // Nothing can run any more, so these will never be answered (their handler died).
        for (auto& [id, job] : in_flight) job->reply.set_value({});
        in_flight.clear();
      }
    }
    for (auto& [id, job] : in_flight) job->reply.set_value({});
    std::lock_guard<std::mutex> l(mu_);
    for (auto& job : pending_) job->reply.set_value({});
    pending_.clear();
  }

  Machine& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> pending_;
  bool stop_ = false;
  std::thread thread_;
};

struct Mounted {
  TarTree tree;
  struct stat archive {};  // the root's times
  MachineLoop* loop = nullptr;
  int arcvol_pid = 0;
};

Mounted& mounted() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }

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

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  const TarNode* n = mounted().tree.find(path);
  if (!n) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = file_type(n->kind) | n->mode;
  st->st_ino = ino_t(n->inode);
  st->st_nlink = n->links;
  if (n->kind == TarNode::Kind::file) st->st_size = off_t(n->size);
  if (n->kind == TarNode::Kind::symlink) st->st_size = off_t(n->link.size());
  st->st_rdev = makedev(n->device_major, n->device_minor);
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_blocks = blkcnt_t((st->st_size + 511) / 512);
  st->st_mtim = at(n->mtime);
  st->st_atim = at(n->atime);
  st->st_ctim = at(n->ctime);
  if (n == mounted().tree.root.get()) {
    st->st_atim = mounted().archive.st_atim;
    st->st_mtim = mounted().archive.st_mtim;
    st->st_ctim = mounted().archive.st_ctim;
  }
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const TarNode* n = mounted().tree.find(path);
  if (!n) return -ENOENT;
  if (n->kind != TarNode::Kind::directory) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  // The type of each entry comes with it, so that a walk of the tree need not ask for each one.
  struct stat type {};
  for (auto& [name, child] : n->children) {
    type.st_mode = file_type(child->kind);
    type.st_ino = ino_t(child->inode);
    fill(buf, name.c_str(), &type, 0, fuse_fill_dir_flags(0));
  }
  return 0;
}

int on_readlink(const char* path, char* buf, size_t size) {
  const TarNode* n = mounted().tree.find(path);
  if (!n) return -ENOENT;
  if (n->kind != TarNode::Kind::symlink || size == 0) return -EINVAL;
  size_t len = std::min(size - 1, n->link.size());
  std::memcpy(buf, n->link.data(), len);
  buf[len] = 0;
  return 0;
}

Bytes machine_rpc(int pid, const std::string& name, const Bytes& request) {
  return mounted().loop->call(pid, name, request);
}

int on_open(const char* path, fuse_file_info* fi) {
  const TarNode* n = mounted().tree.find(path);
  if (!n) return -ENOENT;
  if (n->kind == TarNode::Kind::directory) return -EISDIR;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  uint32_t handle = 0;
  if (int error = open_host_file(*n, mounted().arcvol_pid, machine_rpc, handle)) return error;
  fi->fh = handle;
  // The archive does not change under the mount. Reads of a file it holds only part of reach
  // on_read as the program asked: through the page cache they would span whole pages past the
  // cut, and the kernel fills a short answer there with zeros.
  if (n->held < n->size) fi->direct_io = 1;
  else fi->keep_cache = 1;
  return 0;
}

int on_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const TarNode* n = mounted().tree.find(path);
  if (!n) return -EIO;
  return read_host_file(*n, uint32_t(fi->fh), buf, size, off, mounted().arcvol_pid, machine_rpc);
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->kernel_cache = 1;
  cfg->use_ino = 1;  // hard links show one inode
  return fuse_get_context()->private_data;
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
  m.tree = read_tar_tree(front.archive);  // its windows are the machine's disks
  Session s(options, front.boot(boot, m.tree.windows), front.session(), std::move(views));
  if (!mount_archive(s, front, m.tree.windows)) return 1;
  for (const std::string& line : m.tree.index_ends) fprintf(stderr, "%s: %s\n", front.command.c_str(), line.c_str());
  for (const std::string& why : m.tree.skipped)
    fprintf(stderr, "%s: not served: %s\n", front.command.c_str(), why.c_str());
  for (const auto& [path, why] : m.tree.unserved)
    fprintf(stderr, "%s: not served, so reads fail with EIO: %s: %s\n", front.command.c_str(), path.c_str(),
            why.c_str());
  if (std::string cut = cut_files(*m.tree.root); !cut.empty())
    fprintf(stderr, "%s: cut short, so reads past the cut fail with EIO: %s\n", front.command.c_str(), cut.c_str());
  m.arcvol_pid = s.system->arcvol->pid();

  fuse_operations ops{};
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.readlink = on_readlink;
  ops.open = on_open;
  ops.read = on_read;
  ops.init = on_init;
  // The mount table names the archive wherever it is looked at from.
  std::string fs_options = "ro,nodev,default_permissions,fsname=arcvol:" +
                           escaped_option(std::filesystem::absolute(front.archive).lexically_normal().string()) +
                           ",subtype=arcvol";
  std::vector<std::string> args = {"arcvol", "-o", fs_options};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // fuse_new leaves fargs holding a heap copy of the arguments, which is ours to free.
  fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  fuse* f = fuse_new(&fargs, &ops, sizeof ops, &m);
  if (!f || fuse_mount(f, dir.c_str()) != 0) {
    if (f) fuse_destroy(f);
    fuse_opt_free_args(&fargs);
    fprintf(stderr, "%s: cannot mount at %s (FUSE's reason is above)\n", front.command.c_str(), dir.c_str());
    return 1;
  }
  if (isatty(STDERR_FILENO)) fprintf(stderr, "%s\n", mounted_line(front, dir).c_str());
  // A mount started in the background of a script inherits SIGINT ignored, and FUSE only
  // takes signals that are at their default: Ctrl-C and kill end every mount the same way.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  fuse_set_signal_handlers(fuse_get_session(f));
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 16);
  int served;
  {
    MachineLoop loop(*s.machine);
    m.loop = &loop;
    served = fuse_loop_mt(f, cfg);
  }
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  fuse_opt_free_args(&fargs);
  int status = s.run_to_end(nullptr);
  return served < 0 ? 1 : status;  // a positive value is the signal that ended the loop
}

}  // namespace sim
