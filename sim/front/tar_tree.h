// The tree an archive holds, as `tar -t` shows it and `tar -x` would lay it out, worked out on
// the host from the headers: GNU long names and long link names, pax extended headers (global
// and per member), the ustar name prefix, later copies of a path winning and directories implied
// by paths, and hard links sharing the node of the file they link to. The host mount serves this
// tree, and ls lists its members as `tar -tv` does; every file's bytes still come from arcvol, so
// each file also carries the name arcvol indexed its header under and the window of the archive
// (a disk of its own, see windows.h) whose "open" of that name reaches this very header.
//
// A block whose checksum does not hold is no header: the walk goes on at the next block that is
// one, as tar does. A header whose name field is empty is read like any other (cpio writes one
// where a path fits the ustar prefix whole).
//
// Nothing outside the tree's root can be named: leading "/" are dropped, "." components too, and
// a member whose path has a ".." component is left out, as extraction leaves it out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sparse_map.h"
#include "windows.h"

namespace sim {

// Seconds since 1970 and nanoseconds, as pax records give them; the header's fields give whole
// seconds.
struct TarTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const TarTime&) const = default;
};

struct TarNode {
  enum class Kind { directory, file, symlink, fifo, character_device, block_device };
  Kind kind = Kind::directory;
  uint32_t mode = 0755;  // permission bits
  uint32_t uid = 0, gid = 0;
  TarTime mtime, atime, ctime;  // atime and ctime are mtime where no pax record gives them
  uint64_t size = 0;            // a file's bytes
  std::string link;             // a symlink's target
  uint32_t device_major = 0, device_minor = 0;
  // As stat shows it: the names of one node (a file and its hard links) share its inode and count
  // them; a directory counts itself, its entry in its parent and its subdirectories' "..".
  uint64_t inode = 0;
  uint32_t links = 1;
  // A file's bytes: the member arcvol opens under index_name in window, when served. A hard link
  // is the node it links to. A file no window can serve is not served and reads as an I/O error,
  // never as another member's bytes.
  std::string index_name;
  int64_t data_pos = 0;  // where its bytes start in the archive
  bool served = false;
  size_t window = 0;
  uint64_t held = 0;  // of its bytes, those the archive holds: fewer than size where it was cut short
  // A sparse file's map: its bytes are the map's chunks of the member's data, zeros between.
  std::shared_ptr<const SparseMap> sparse;
  // A hard link is one more name of a node; looked up by any string's view of a name.
  std::map<std::string, std::shared_ptr<TarNode>, std::less<>> children;
};

// A member's header as `tar -tv` lists it: extension headers (long names, pax records) applied
// to the header they precede, which is where the member is.
struct TarMember {
  int64_t header = 0;  // offset of its own header block
  char type = 0;       // the typeflag
  std::string name;    // as stored, long name, pax path or ustar prefix applied
  std::string link;    // the target of a symlink or hard link
  uint32_t mode = 0;   // the mode field's permission bits
  uint32_t uid = 0, gid = 0;
  std::string user, group;  // the names the header gives; empty where it gives none
  uint64_t size = 0;
  TarTime mtime;
  uint32_t device_major = 0, device_minor = 0;
  // Where the bytes it reads start in the archive: a hard link's are its target's. 0 when it
  // reads none.
  int64_t data_pos = 0;
  uint64_t stored = 0;  // the bytes its data takes in the archive: a sparse file's chunks (and map), not its size
};

struct TarTree {
  std::unique_ptr<TarNode> root = std::make_unique<TarNode>();  // "./" in the archive, if any, sets its attributes
  std::vector<std::string> skipped;                             // members left out or not served, with why
  std::vector<Window> windows;                                  // the disks that serve it, the archive first
  std::vector<std::string> index_ends;  // where a window's index ends before the members do, each one line
  bool index_short = false;  // whether one of those is where the driver's walk stopped within a request's reach
  std::map<std::string, std::string> unserved;  // each file no window can serve: why
  std::vector<std::string> files;               // the paths of the files its own headers hold, in archive order
  std::vector<TarMember> members;               // in archive order
  // Each run of blocks where a header should be that are none (their checksum does not hold):
  // its first block and the next header, -1 where none follows.
  std::vector<std::pair<int64_t, int64_t>> no_headers;
  // Where the reading ended: the offset of the block past the last header (the end-of-archive
  // zeros, or the archive's end).
  int64_t end = 0;
  int64_t archive_size = 0;
  // The node at a path relative to the root ("" or "/" is the root); null when there is none.
  const TarNode* find(const std::string& path) const;
};

// Whether a 512-byte block is a tar header: its checksum holds.
bool checksum_holds(const uint8_t* block);

// Throws std::runtime_error when the file cannot be read.
TarTree read_tar_tree(const std::string& archive);

}  // namespace sim
