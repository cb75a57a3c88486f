// An archive mounted on the host through arcvol: the machine boots with the archive as
// /dev/disk0, the host mounts it with type "arcvol" at /mnt through the VFS server, and a FUSE
// file system at a host directory serves it to ordinary host programs.
//
// The tree (names, types, sizes, modes, times, link targets) comes from the archive's headers,
// read on the host beside the driver's walk. Every file's bytes come from arcvol: the file's
// first use sends "open" through the VFS server for the name arcvol indexed the member under,
// once for the mount's life, and each host read sends "read" with that handle, clipped on the
// host to the member's size. The archive never changes under the mount, so the kernel keeps
// what it learns for as long as the mount stands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "front_door.h"
#include "kernel/machine.h"
#include "services/system.h"
#include "session.h"
#include "tar_tree.h"

namespace sim {

// Serves front.archive until the mount is taken down (fusermount3 -u, SIGINT, SIGTERM), then
// returns the exit status: 0, or 1 when the machine stopped a process or the mount could not be
// made. The root directory takes the archive file's times.
int serve_host_mount(MachineOptions options, BootOptions boot, Views views, const FrontDoor& front,
                     const std::string& dir);

}  // namespace sim
