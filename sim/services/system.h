// The machine as it boots: the VFS server at pid 2, the device driver mounted at "/dev", and,
// when its image is given, the archive driver arcvol started and ready before any program.
#pragma once

#include <string>
#include <vector>

#include "devices.h"
#include "kernel/machine.h"
#include "vfs.h"

namespace sim {

struct BootOptions {
  std::vector<Disk> disks;                               // served read-only as /dev/disk0, /dev/disk1, ...
  std::string arcvol;                                    // image of the archive driver; not started when empty
  uint32_t arcvol_pages = ProcessOptions{}.page_budget;  // the heap pages the driver may take
  DeviceDriver::Console console = DeviceDriver::host_console();
};

class System {
 public:
  static constexpr const char* kDeviceType = "devfs";

  // Boots on m, which must outlive the System. Throws GuestError when a service cannot be set
  // up, and std::runtime_error when the disk cannot be opened.
  System(Machine& m, BootOptions options);

  // A mount through the VFS server's own request, as a client sends it; the error word of its
  // reply, 0 when the file system of that type now serves the path.
  int32_t mount(const std::string& type, const std::string& file, const std::string& path);

  // A buffer arcvol holds on purpose: every mount request, which its index points into.
  bool kept_by_design(const Machine::HeldBuffer& b) const;

  Machine& machine;
  VfsServer vfs;
  DeviceDriver devices;
  int devices_pid = 0;
  Process* arcvol = nullptr;
};

}  // namespace sim
