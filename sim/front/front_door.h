// What the archive commands (cat, ls, mount) share between typing and the driver's answer: the
// archive looked at before the machine boots, the driver's heap sized from it, a progress line
// while the driver indexes it, and one line for every way the mount can fail, naming its cause
// and the way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "services/system.h"
#include "session.h"
#include "windows.h"

namespace sim {

struct FrontDoor {
  std::string command;  // as messages name it: "arcvol.sh ls"
  std::string archive;
  bool verbose = false;  // the system's own lines on the terminal (--verbose, --trace)
  bool trace = false;
  uint64_t memory = 0;    // --memory: the bytes of heap the driver may take; 0 sizes them from the archive
  bool nonempty = false;  // mount --nonempty: at a directory that is not empty or is a mount point
  bool cache = true;      // a compressed archive's seek points kept in the user's cache (--no-cache: not)

  SessionOptions session() const { return SessionOptions{command, !verbose && !trace}; }
  // The boot with the archive as /dev/disk0, each further window as the next disk, and the
  // driver's page budget.
  BootOptions boot(BootOptions base, const std::vector<Window>& windows = {}) const;
};

// The heap window of a guest: the most --memory can be.
inline constexpr uint64_t kHeapWindowBytes = uint64_t(layout::kHeapEnd) - layout::kHeapBase;

// "512M", "2G", "65536" as bytes; false for anything else or 0.
bool parse_memory(const std::string& text, uint64_t& bytes);

// A path as /proc/self/mountinfo writes it, with a space, tab, newline and backslash as \ooo.
std::string mountinfo_unescaped(const std::string& field);

// The line that says why the archive cannot be handed to the driver (not there, unreadable, a
// directory, a pipe, socket or other file that cannot be read at any offset, not a tar
// archive), or "" when it can. An empty file and one whose first block is
// zeros are empty archives. A compressed archive is opened here, its first pass (a progress line
// on a terminal) or its cached seek points readying it for every reader after, and it is its
// decoded stream that must be a tar archive.
std::string archive_problem(const FrontDoor& front);

// The line that says where a compressed archive's stream is damaged or cut, and so where the
// archive is read as cut short; "" when it is whole or no compressed archive.
std::string damaged_stream_line(const FrontDoor& front);

// The walks are done (the driver's index, the host's tree): the small reads they made of a
// compressed archive are kept in the cache for the next run to serve without decoding
// (services/archive_bytes.h); with --verbose, a line says how the reads so far were served.
void keep_walked_reads(Session& s, const FrontDoor& front);

// The line that says why DIR is no place to mount the archive at: not there, no directory, not
// empty or a mount point already (unless front.nonempty), as mount(8) and FUSE refuse them; ""
// when it is.
std::string mount_point_problem(const FrontDoor& front, const std::string& dir);

// The line a person at a terminal sees once the mount is up: what is mounted where, and how to
// stop it.
std::string mounted_line(const FrontDoor& front, const std::string& dir);

// Watches arcvol's walk of the archive while it mounts it, through the device driver's reads of
// /dev/disk0 and the VFS server's word on the mount: a progress line on stderr while it lasts,
// when stderr is a terminal and nothing traces, and what the walk came to when the mount fails.
// It detaches from the session's services when it ends; the machine must not run then.
class IndexWatch {
 public:
  IndexWatch(Session& s, const FrontDoor& front);
  ~IndexWatch();
  IndexWatch(const IndexWatch&) = delete;
  IndexWatch& operator=(const IndexWatch&) = delete;

  bool answered() const { return answered_; }  // the driver has answered the mount
  bool mounted() const { return answered_ && error_ == 0; }
  // The one line for a mount that did not come about: the budget spent, the driver out of
  // memory, or its error word; "" when nothing here knows why (a fault, which the session
  // reports).
  std::string failure() const;

 private:
  void on_read(size_t disk, int32_t pos, const uint8_t* data, size_t size);
  void draw();
  void clear();

  Session& s_;
  const FrontDoor& front_;
  int64_t archive_size_ = 0;
  int64_t walked_ = 0;    // the furthest byte of the archive the driver has read
  uint64_t headers_ = 0;  // reads that found a named header: the entries made or being made
  bool answered_ = false;
  int32_t error_ = 0;
  bool progress_ = false, shown_ = false;
  double started_ = 0, next_draw_ = 0;  // seconds on the steady clock
};

// The host's mount of the archive at /mnt through the VFS server, watched, and of each further
// window at its own mount point; false, with the line that says why printed, when one did not
// come about.
bool mount_archive(Session& s, const FrontDoor& front, const std::vector<Window>& windows = {});
// The windows after the first, each at its mount point; false, with the line printed, when one
// did not come about.
bool mount_windows(Session& s, const FrontDoor& front, const std::vector<Window>& windows);

}  // namespace sim
