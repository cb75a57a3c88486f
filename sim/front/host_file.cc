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
  Bytes reply = rpc(protocol::kVfsPid, "open",
                    protocol::encode("open", protocol::kVfsPid, false,
                                     {Value::str(mount_point(n.window) + "/" + n.index_name)}));
  Decoded d = protocol::decode("open", protocol::kVfsPid, true, reply);
  if (!d.complete() || d.num("error") != 0 || d.num("pid") != arcvol_pid) return -EIO;
  handle = d.ptr("handle");
  return 0;
}

namespace {

// count bytes of the member's data at pos, as one "read" to arcvol: how many it sent, or -EIO
// when it did not answer.
int read_data(uint32_t handle, char* buf, uint64_t count, uint64_t pos, int arcvol_pid, const HostRpc& rpc) {
  if (pos + count > uint64_t(INT32_MAX)) return -EIO;  // past the positions a request names
  Bytes reply = rpc(arcvol_pid, "read",
                    protocol::encode("read", protocol::Server::driver, false,
                                     {Value::ptr(handle), Value::num(int32_t(count)), Value::num(int32_t(pos))}));
  Decoded d = protocol::decode("read", protocol::Server::driver, true, reply);
  if (!d.complete()) return -EIO;
  const Bytes& data = d.bytes("data");
  size_t got = std::min<size_t>(data.size(), count);
  std::memcpy(buf, data.data(), got);
  return int(got);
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

}  // namespace

int read_host_file(const TarNode& n, uint32_t handle, char* buf, size_t size, int64_t off, int arcvol_pid,
                   const HostRpc& rpc) {
  if (n.kind != TarNode::Kind::file) return -EIO;
  if (off < 0) return -EINVAL;
  if (uint64_t(off) >= n.size) return 0;
  uint64_t want = std::min<uint64_t>(size, n.size - uint64_t(off));
  if (uint64_t(off) + want > n.held) return -EIO;
  if (n.sparse) return read_sparse(*n.sparse, handle, buf, want, uint64_t(off), arcvol_pid, rpc);
  return read_data(handle, buf, want, uint64_t(off), arcvol_pid, rpc);
}

// Depth first, in the order ls shows a directory.
std::string cut_files(const TarNode& root) {
  std::string out;
  std::vector<std::pair<const TarNode*, std::string>> todo = {{&root, ""}};
  while (!todo.empty()) {
    auto [n, path] = todo.back();
    todo.pop_back();
    if (n->kind == TarNode::Kind::file && n->held < n->size)
      out += (out.empty() ? "" : "; ") + cut_short(path, n->held, n->size);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      todo.emplace_back(it->second.get(), path.empty() ? it->first : path + "/" + it->first);
  }
  return out;
}

}  // namespace sim
