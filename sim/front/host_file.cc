#include "host_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tar_index.h"

namespace sim {

using protocol::Decoded;
using protocol::Value;

int open_host_file(const TarNode& n, int arcvol_pid, const HostRpc& rpc, uint32_t& handle) {
  if (n.kind != TarNode::Kind::file || !n.served) return -EIO;
  Reply reply = rpc(protocol::kVfsPid, "open",
                    protocol::encode("open", protocol::kVfsPid, false,
                                     {Value::str(mount_point(n.window) + "/" + n.index_name)}));
  Decoded d = protocol::decode("open", protocol::kVfsPid, true, reply.bytes());
  if (!d.complete() || d.num("error") != 0 || d.num("pid") != arcvol_pid) return -EIO;
  handle = d.ptr("handle");
  return 0;
}

namespace {

// count bytes of the member's data at pos, as one "read" to arcvol, left in its reply: how many
// it sent, or -EIO when it did not answer in the reply's form.
int lend_data(uint32_t handle, uint64_t count, uint64_t pos, int arcvol_pid, const HostRpc& rpc, Reply& reply,
              const uint8_t*& bytes) {
  if (pos + count > uint64_t(INT32_MAX)) return -EIO;  // past the positions a request names
  reply = rpc(arcvol_pid, "read",
              protocol::encode("read", protocol::Server::driver, false,
                               {Value::ptr(handle), Value::num(int32_t(count)), Value::num(int32_t(pos))}));
  // The reply's layout: its count, then that many bytes.
  constexpr size_t kCountBytes = 4;
  if (reply.size < kCountBytes) return -EIO;
  int32_t sent;
  std::memcpy(&sent, reply.data, kCountBytes);
  if (sent < 0 || uint64_t(sent) > reply.size - kCountBytes) return -EIO;
  bytes = reply.data + kCountBytes;
  return int(std::min<uint64_t>(uint64_t(sent), count));
}

int read_data(uint32_t handle, char* buf, uint64_t count, uint64_t pos, int arcvol_pid, const HostRpc& rpc) {
  Reply reply;
  const uint8_t* bytes = nullptr;
  int got = lend_data(handle, count, pos, arcvol_pid, rpc, reply, bytes);
  if (got > 0) std::memcpy(buf, bytes, size_t(got));
  return got;
}

// A sparse file's [off, off + want): zeros, and each chunk it meets read where the chunk lies.
int read_sparse(const SparseMap& map, uint32_t handle, char* buf, uint64_t want, uint64_t off, int arcvol_pid,
                const HostRpc& rpc) {
  std::memset(buf, 0, want);
  auto c = std::upper_bound(map.chunks.begin(), map.chunks.end(), off,
                            [](uint64_t at, const SparseChunk& chunk) { return at < chunk.offset + chunk.size; });
  for (; c != map.chunks.end() && c->offset < off + want; ++c) {
    uint64_t from = std::max(off, c->offset), to = std::min(off + want, c->offset + c->size);
    int got = read_data(handle, buf + (from - off), to - from, c->at + (from - c->offset), arcvol_pid, rpc);
    if (got != int(to - from)) return -EIO;
  }
  return int(want);
}

// What of [off, off + size) a read of n gives: 0 when nothing, else -errno or the count in want.
int clip(const TarNode& n, size_t size, int64_t off, uint64_t& want) {
  if (n.kind != TarNode::Kind::file) return -EIO;
  if (off < 0) return -EINVAL;
  want = uint64_t(off) >= n.size ? 0 : std::min<uint64_t>(size, n.size - uint64_t(off));
  if (want > 0 && uint64_t(off) + want > n.held) return -EIO;
  return 0;
}

}  // namespace

int read_host_file(const TarNode& n, uint32_t handle, char* buf, size_t size, int64_t off, int arcvol_pid,
                   const HostRpc& rpc) {
  uint64_t want = 0;
  if (int error = clip(n, size, off, want); error || want == 0) return error;
  if (n.sparse) return read_sparse(*n.sparse, handle, buf, want, uint64_t(off), arcvol_pid, rpc);
  return read_data(handle, buf, want, uint64_t(off), arcvol_pid, rpc);
}

int lend_host_file(const TarNode& n, uint32_t handle, size_t size, int64_t off, int arcvol_pid, const HostRpc& rpc,
                   Reply& reply, const uint8_t*& bytes) {
  uint64_t want = 0;
  if (int error = clip(n, size, off, want); error || want == 0) return error;
  if (n.sparse) return -EIO;
  return lend_data(handle, want, uint64_t(off), arcvol_pid, rpc, reply, bytes);
}

int HostFiles::handle(const TarNode& n, uint32_t& out) {
  Opened* o;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::unique_ptr<Opened>& slot = opened_[&n];
    if (!slot) slot = std::make_unique<Opened>();
    o = slot.get();
  }
  std::lock_guard<std::mutex> l(o->mu);
  if (!o->open && open_host_file(n, arcvol_pid_, rpc_, o->handle) == 0) o->open = true;
  out = o->handle;
  return o->open ? 0 : -EIO;
}

int HostFiles::read(const TarNode& n, char* buf, size_t size, int64_t off) {
  uint32_t h = 0;
  if (int error = handle(n, h)) return error;
  return read_host_file(n, h, buf, size, off, arcvol_pid_, rpc_);
}

int HostFiles::lend(const TarNode& n, size_t size, int64_t off, Reply& reply, const uint8_t*& bytes) {
  uint32_t h = 0;
  if (int error = handle(n, h)) return error;
  return lend_host_file(n, h, size, off, arcvol_pid_, rpc_, reply, bytes);
}

// Depth first, in the order ls shows a directory, the path of each node made in one string that
// each entry cuts back to its parent's and adds its name to: no string is made for a node that
// is not cut.
std::string cut_files(const TarNode& root) {
  struct Entry {
    const TarNode* node;
    const std::string* name;  // null for the root
    size_t parent;            // the length of its parent's path
  };
  std::string out, path;
  std::vector<Entry> todo = {{&root, nullptr, 0}};
  while (!todo.empty()) {
    auto [n, name, parent] = todo.back();
    todo.pop_back();
    path.resize(parent);
    if (name) (parent ? path += '/' : path) += *name;
    if (n->kind == TarNode::Kind::file && n->held < n->size)
      out += (out.empty() ? "" : "; ") + cut_short(path, n->held, n->size);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      todo.push_back(Entry{it->second.get(), &it->first, path.size()});
  }
  return out;
}

}  // namespace sim
