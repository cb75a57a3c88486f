// An archive mounted on the host through arcvol: the machine boots with the archive as
// /dev/disk0, the host mounts it with type "arcvol" at /mnt through the VFS server, and a FUSE
// file system at a host directory serves it to ordinary host programs.
//
// The tree (names, types, sizes, modes, times, link targets) comes from the archive's headers,
// read on the host. Every file's bytes come from arcvol: a host open sends "open" through the VFS
// server for the name arcvol indexed the member under, and a host read sends "read" with that
// handle, clipped on the host to the member's size.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "front/session.h"
#include "front/tar_tree.h"
#include "machine.h"
#include "services/system.h"

namespace sim {

// Sends one request to a process and gives its reply, empty when none will come.
using Exchange = std::function<Bytes(int pid, const std::string& name, Bytes request)>;

// A host read of a file of the tree, opened by arcvol (pid) with handle: one "read" clipped to
// the file's size, its bytes copied to buf; the count, or -EIO when the reply is out of form.
int read_file(const TarNode& file, int arcvol, uint32_t handle, char* buf, size_t size, off_t off,
              const Exchange& exchange);

// Serves until the mount is taken down (fusermount3 -u, SIGINT, SIGTERM), then returns the exit
// status: 0, or 1 when the machine stopped a process or the mount could not be made.
int serve_host_mount(MachineOptions options, BootOptions boot, Views views, const std::string& archive,
                     const std::string& dir);

}  // namespace sim
