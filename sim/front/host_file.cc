#include "front/host_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "front/tar_index.h"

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

int read_host_file(const TarNode& n, uint32_t handle, char* buf, size_t size, int64_t off, int arcvol_pid,
                   const HostRpc& rpc) {
  if (n.kind != TarNode::Kind::file) return -EIO;
  if (off < 0) return -EINVAL;
  if (uint64_t(off) >= n.size) return 0;
  uint64_t want = std::min<uint64_t>(size, n.size - uint64_t(off));
  if (uint64_t(off) + want > n.held) return -EIO;
  if (uint64_t(off) + want > uint64_t(INT32_MAX)) return -EIO;  // past the positions a request names
  Bytes reply = rpc(arcvol_pid, "read",
                    protocol::encode("read", protocol::Server::driver, false,
                                     {Value::ptr(handle), Value::num(int32_t(want)), Value::num(int32_t(off))}));
  Decoded d = protocol::decode("read", protocol::Server::driver, true, reply);
  if (!d.complete()) return -EIO;
  const Bytes& data = d.bytes("data");
  size_t got = std::min<size_t>(data.size(), want);
  std::memcpy(buf, data.data(), got);
  return int(got);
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
