// An archive's members listed as `tar -tv` lists them: one line each, in archive order, with its
// type and mode, owner, size (a device's numbers), time, name and link, the extension headers
// that carry long names and pax records applied and not listed themselves. Names are quoted as
// GNU tar quotes them, so that no name splits a line or sends the terminal an escape sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tar_tree.h"

namespace sim {

// Printable characters of the locale as they are; a backslash doubled; C's escapes for the
// control characters that have them (\n, \t, ...) and three octal digits for every other byte
// that is not printable, or not a character of the locale.
std::string quoted_name(const std::string& name);

// "drwxr-xr-x", "hrw-r--r--", "crw-rw----", with s, S, t and T where the set-id and sticky bits
// are.
std::string mode_text(const TarMember& m);

// The lines, each ending in a newline, in one text to print at once; their columns aligned over
// the whole listing; times in the local time zone.
std::string listing(const TarTree& tree);

// Where the listing ends before the archive does, as one line that names it and the byte: the
// archive cut short inside a member's data or inside a header, or a header the walk cannot go
// on from. "" for a whole archive.
std::string unlisted_end(const TarTree& tree, const std::string& archive);

// Each run of blocks where a header should be that are none (their checksum does not hold), one
// line each naming its byte and where the listing goes on, as tar skips on to the next header.
std::vector<std::string> skipped_blocks(const TarTree& tree, const std::string& archive);

}  // namespace sim
