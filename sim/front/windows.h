// An archive served through arcvol as windows: a request names positions up to 2 GiB, and the
// driver's "open" finds the last header of a name, so one mount of the archive cannot reach
// every file. Each window is a disk of its own (/dev/disk0, /dev/disk1, ...) holding a byte range
// of the archive that begins at a header, mounted through arcvol at a mount point of its own;
// every file is routed to a window whose index holds its header whole and as the last of its
// name.
//
// Window 0 is the archive as it is, at /mnt, so that `ls` shows the driver's index of the whole
// archive. Each further window begins at the header of the first file no window serves yet, and
// ends at the next header of a name it serves (where an "open" of that name would find the later
// one), where a request cannot reach, or at the archive's end. A window so ends only where it
// must, so it serves the longest run of files that one window can; and a name that k files share
// takes k windows whatever the plan.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/archive_bytes.h"
#include "tar_index.h"

namespace sim {

struct Window {
  int64_t start = 0, end = 0;  // the bytes of the archive the disk holds
  uint64_t entries = 0;        // the entries the driver's walk of it makes
};

// A file the tree needs served: the header it reads its bytes after.
struct WantedFile {
  int64_t header = 0;
  std::string_view index_name;  // its name field as the driver keeps it
  uint64_t size = 0;
};

struct WindowPlan {
  static constexpr size_t kNone = SIZE_MAX;
  std::vector<Window> windows;    // windows[k] is /dev/disk<k>
  std::vector<size_t> window_of;  // of each wanted file, in the order given: its window, kNone where none serves it
  std::map<size_t, std::string> refused;      // by the same number, a file no window can serve: why
  std::map<int64_t, std::string> index_ends;  // where a window's index ends before its members: the line
  // Of those, where the driver's walk stopped at a header within the reach of a request: an
  // index short of the archive, not one a 2 GiB window must end.
  std::set<int64_t> short_ends;
};

// Where window k is mounted: /mnt, /mnt1, /mnt2, ...
std::string mount_point(size_t window);

// wanted is in archive order, as are member_headers, the offsets of the headers tar lists
// (extension headers aside), and every_header, every header the host's walk read.
WindowPlan plan_windows(ArchiveBytes& bytes, int64_t archive_size, const std::string& archive,
                        const std::vector<WantedFile>& wanted, const std::vector<int64_t>& member_headers,
                        const KnownHeaders& every_header);

}  // namespace sim
