// The tree an archive holds, as `tar -t` shows it and `tar -x` would lay it out, worked out on
// the host from the headers: GNU long names and long link names, pax extended headers (global
// and per member), the ustar name prefix, later copies of a path winning and directories implied
// by paths. The host mount serves this tree; every file's bytes still come from arcvol, so each
// file also carries the name arcvol indexed its header under, and whether arcvol's "open" of that
// name reaches this very header.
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

namespace sim {

struct TarNode {
  enum class Kind { directory, file, symlink };
  Kind kind = Kind::directory;
  uint32_t mode = 0755;  // permission bits
  uint32_t uid = 0, gid = 0;
  int64_t mtime = 0;
  uint64_t size = 0;  // a file's bytes
  std::string link;   // a symlink's target
  // A file's bytes: the member arcvol opens under index_name, when served. A hard link reads
  // the member it links to. A file arcvol cannot reach (another header of the same index name
  // shadows it) is not served and reads as an I/O error, never as another member's bytes.
  std::string index_name;
  int32_t data_pos = 0;  // where its bytes start in the archive
  bool served = false;
  uint64_t held = 0;  // of its bytes, those the archive holds: fewer than size where it was cut short
  // A sparse file's map: its bytes are the map's chunks of the member's data, zeros between.
  std::shared_ptr<const SparseMap> sparse;
  std::map<std::string, std::unique_ptr<TarNode>> children;
};

struct TarTree {
  std::unique_ptr<TarNode> root = std::make_unique<TarNode>();  // "./" in the archive, if any, sets its attributes
  std::vector<std::string> skipped;                             // members left out or not served, with why
  // The node at a path relative to the root ("" or "/" is the root); null when there is none.
  const TarNode* find(const std::string& path) const;
};

// Whether a 512-byte block is a tar header: its checksum holds.
bool checksum_holds(const uint8_t* block);

// Throws std::runtime_error when the file cannot be read. A header whose checksum does not hold
// ends the archive there: what came before is the tree.
TarTree read_tar_tree(const std::string& archive);

}  // namespace sim
