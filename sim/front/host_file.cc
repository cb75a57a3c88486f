#include "front/host_file.h"

#include <cerrno>
#include <cstring>

#include "front/tar_index.h"

namespace sim {

using protocol::Decoded;
using protocol::Value;

int open_host_file(const TarNode& n, int arcvol_pid, const HostRpc& rpc, uint32_t& handle) {
  if (n.kind != TarNode::Kind::file || !n.served) return -EIO;
  Bytes reply = rpc(protocol::kVfsPid, "open",
                    protocol::encode("open", protocol::kVfsPid, false, {Value::str("/mnt/" + n.index_name)}));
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

namespace {

void add_cut_files(const TarNode& n, const std::string& path, std::string& out) {
  if (n.kind == TarNode::Kind::file && n.held < n.size)
    out += (out.empty() ? "" : "; ") + cut_short(path, n.held, n.size);
  for (const auto& [name, child] : n.children) add_cut_files(*child, path.empty() ? name : path + "/" + name, out);
}

}  // namespace

std::string cut_files(const TarNode& root) {
  std::string out;
  add_cut_files(root, "", out);
  return out;
}

}  // namespace sim
