// A file of an archive's tree as the host mount serves it to host programs, apart from FUSE: its
// open goes through the VFS server for the name arcvol indexed the member under, and each read is
// one "read" to arcvol clipped to the file's size (of a sparse file, one for each chunk it meets,
// where the chunk is stored, with zeros for the holes). Where the archive was cut short inside a
// file's bytes, a read that reaches past the cut fails: arcvol would answer zeros there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "machine/protocol.h"
#include "tar_tree.h"

namespace sim {

// Delivers one RPC from the host to pid and returns the reply: empty when none will come.
using HostRpc = std::function<Bytes(int pid, const std::string& name, const Bytes& request)>;

// 0 with arcvol's open-file handle for file n, or -EIO when arcvol cannot serve it.
int open_host_file(const TarNode& n, int arcvol_pid, const HostRpc& rpc, uint32_t& handle);

// The bytes of file n at [off, off + size) into buf, clipped to its size: their count, 0 at or
// past its end, or -errno: -EIO for a read that reaches past where the archive was cut, or that
// arcvol does not answer whole.
int read_host_file(const TarNode& n, uint32_t handle, char* buf, size_t size, int64_t off, int arcvol_pid,
                   const HostRpc& rpc);

// The files of the tree under root that the archive does not hold whole, each as cut_short()
// says it, joined by "; ". Empty when there are none.
std::string cut_files(const TarNode& root);

}  // namespace sim
