// A file of an archive's tree as the host mount serves it to host programs, apart from FUSE: its
// open goes through the VFS server for the name arcvol indexed the member under, and each read is
// one "read" to arcvol clipped to the file's size (of a sparse file, one for each chunk it meets,
// where the chunk is stored, with zeros for the holes). Where the archive was cut short inside a
// file's bytes, a read that reaches past the cut fails: arcvol would answer zeros there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/machine.h"
#include "machine/protocol.h"
#include "tar_tree.h"

namespace sim {

// Delivers one RPC from the host to pid and returns the reply: empty when none will come.
using HostRpc = std::function<Reply(int pid, const std::string& name, const Bytes& request)>;

// 0 with arcvol's open-file handle for file n, or -EIO when arcvol cannot serve it.
int open_host_file(const TarNode& n, int arcvol_pid, const HostRpc& rpc, uint32_t& handle);

// The bytes of file n at [off, off + size) into buf, clipped to its size: their count, 0 at or
// past its end, or -errno: -EIO for a read that reaches past where the archive was cut, or that
// arcvol does not answer whole.
int read_host_file(const TarNode& n, uint32_t handle, char* buf, size_t size, int64_t off, int arcvol_pid,
                   const HostRpc& rpc);

// The same of a file that is not sparse, with no copy: the bytes lie at `bytes` in arcvol's own
// reply, which `reply` holds. Their count or -errno, as read_host_file gives it.
int lend_host_file(const TarNode& n, uint32_t handle, size_t size, int64_t off, int arcvol_pid, const HostRpc& rpc,
                   Reply& reply, const uint8_t*& bytes);

// The files of one mount as arcvol serves them: each opened once, at its first use, and that
// handle shared by every host open and read of it after (arcvol reads through a copy of the
// member's stream, so one handle serves readers side by side). arcvol's heap then grows with the
// files that were read, never with the opens. Safe to use from any thread.
class HostFiles {
 public:
  HostFiles(int arcvol_pid, HostRpc rpc) : arcvol_pid_(arcvol_pid), rpc_(std::move(rpc)) {}

  // 0 with n's handle, or -EIO when arcvol cannot serve it (asked again at the next use).
  int handle(const TarNode& n, uint32_t& out);
  // As read_host_file and lend_host_file, with n's handle.
  int read(const TarNode& n, char* buf, size_t size, int64_t off);
  int lend(const TarNode& n, size_t size, int64_t off, Reply& reply, const uint8_t*& bytes);
  int arcvol_pid() const { return arcvol_pid_; }

 private:
  struct Opened {
    std::mutex mu;  // held while it opens, so that two first uses send one "open"
    bool open = false;
    uint32_t handle = 0;
  };
  int arcvol_pid_;
  HostRpc rpc_;
  std::mutex mu_;
  std::unordered_map<const TarNode*, std::unique_ptr<Opened>> opened_;
};

// The files of the tree under root that the archive does not hold whole, each as cut_short()
// says it, joined by "; ". Empty when there are none.
std::string cut_files(const TarNode& root);

}  // namespace sim
