// The tree an archive holds, as `tar -t` shows it and `tar -x` would lay it out, worked out on
// the host from the headers: GNU long names and long link names, pax extended headers (global
// and per member), the ustar name prefix, later copies of a path winning and directories implied
// by paths. The host mount serves this tree; every file's bytes still come from arcvol, so each
// file also carries the name arcvol indexed its header under and the window of the archive (a
// disk of its own, see windows.h) whose "open" of that name reaches this very header.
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
#include <vector>

#include "front/sparse_map.h"
#include "front/windows.h"

namespace sim {

struct TarNode {
  enum class Kind { directory, file, symlink };
  Kind kind = Kind::directory;
  uint32_t mode = 0755;  // permission bits
  uint32_t uid = 0, gid = 0;
  int64_t mtime = 0;
  uint64_t size = 0;  // a file's bytes
  std::string link;   // a symlink's target
  // A file's bytes: the member arcvol opens under index_name in window, when served. A hard link
  // reads the member it links to. A file no window can serve is not served and reads as an I/O
  // error, never as another member's bytes.
  std::string index_name;
  int64_t data_pos = 0;  // where its bytes start in the archive
  bool served = false;
  size_t window = 0;
  uint64_t held = 0;  // of its bytes, those the archive holds: fewer than size where it was cut short
  // A sparse file's map: its bytes are the map's chunks of the member's data, zeros between.
  std::shared_ptr<const SparseMap> sparse;
  std::map<std::string, std::unique_ptr<TarNode>> children;
};

struct TarTree {
  std::unique_ptr<TarNode> root = std::make_unique<TarNode>();  // "./" in the archive, if any, sets its attributes
  std::vector<std::string> skipped;                             // members left out or not served, with why
  std::vector<Window> windows;                                  // the disks that serve it, the archive first
  std::vector<std::string> index_ends;          // where a window's index ends before the members do, each one line
  std::map<std::string, std::string> unserved;  // each file no window can serve: why
  std::vector<std::string> files;               // the paths of the files its own headers hold, in archive order
  // The node at a path relative to the root ("" or "/" is the root); null when there is none.
  const TarNode* find(const std::string& path) const;
};

// Whether a 512-byte block is a tar header: its checksum holds.
bool checksum_holds(const uint8_t* block);

// Throws std::runtime_error when the file cannot be read.
TarTree read_tar_tree(const std::string& archive);

}  // namespace sim
