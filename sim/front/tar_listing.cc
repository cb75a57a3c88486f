/*
 * Turns a tree already read from an archive into text for the user: the member lines, and separate
 * messages for what those lines leave out. listing() goes over the members twice, first to find
 * the column widths and then to write, so the owner and size helpers must give the same text both
 * times. Names, links and owner names in it pass through quoted_name(), whose result depends on
 * the process's locale, as the times depend on its time zone. unlisted_end() opens the archive
 * again, to tell an end marker from a header the walk stopped at.
 */
#include "tar_listing.h"

#include <langinfo.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "tar_index.h"

namespace sim {

namespace {

constexpr int64_t kBlock = 512;

// '?' is also the signal by which add_name_and_link() adds its note on an unknown type.
char type_letter(const TarMember& m) {
  switch (m.type) {
    case '1': return 'h';
    case '2': return 'l';
    case '3': return 'c';
    case '4': return 'b';
    case '5':
    case 'D': return 'd';
    case '6': return 'p';
    case '7': return 'C';
    case 'M': return 'M';
    case 'V': return 'V';
    case 'S': return '-';  // a sparse file
    case 0:
    case '0': return !m.name.empty() && m.name.back() == '/' ? 'd' : '-';  // old writers' directories
    default: return '?';
  }
}

std::string owner(const TarMember& m) {
  return (m.user.empty() ? std::to_string(m.uid) : quoted_name(m.user)) + "/" +
         (m.group.empty() ? std::to_string(m.gid) : quoted_name(m.group));
}

// All four fields count, since owner() prints a name where there is one and the number otherwise.
bool same_owner(const TarMember& a, const TarMember& b) {
  return a.uid == b.uid && a.gid == b.gid && a.user == b.user && a.group == b.group;
}

// The size column's text into out, which holds any: its length.
size_t size_column(const TarMember& m, char (&out)[32]) {
  char* end = out + sizeof out;
  // to_chars writes no terminating null, so the returned length is the only mark of where the text
  // ends.
  if (m.type != '3' && m.type != '4') return size_t(std::to_chars(out, end, m.size).ptr - out);
  char* at = std::to_chars(out, end, m.device_major).ptr;
  *at++ = ',';
  return size_t(std::to_chars(at, end, m.device_minor).ptr - out);
}

std::string time_text(TarTime t) {
  time_t sec = time_t(t.sec);
  tm local{};
  char text[64];
  if (!localtime_r(&sec, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local))
    return std::to_string(t.sec);
  return text;
}

void add_name_and_link(std::string& line, const TarMember& m) {
  line += quoted_name(m.name);
  if (m.type == '2') line += " -> " + quoted_name(m.link);
  if (m.type == '1') line += " link to " + quoted_name(m.link);
  if (m.type == 'V') line += "--Volume Header--";
  if (type_letter(m) == '?') {
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    line += std::string(" unknown file type ") + (utf8 ? "\u2018" : "'") + m.type + (utf8 ? "\u2019" : "'");
  }
}

}  // namespace

std::string quoted_name(const std::string& name) {
  std::string out;
  mbstate_t state{};
  // A printable ASCII byte is that character in every character set a locale can have; a run
  // of them goes as it is.
  auto plain = [](unsigned char c) { return c >= ' ' && c <= '~' && c != '\\'; };
  for (size_t at = 0; at < name.size();) {
    unsigned char c = name[at];
    if (plain(c)) {
      size_t end = at + 1;
      while (end < name.size() && plain(name[end])) ++end;
      out.append(name, at, end - at);
      at = end;
      continue;
    }
    // strchr also matches the terminating null of its string, so the c != 0 test below keeps a
    // zero byte out; it comes out as \000 further down.
    const char* escape = std::strchr("\a\b\f\n\r\t\v", c);
    if (c != 0 && escape) {
      out += '\\';
      out += "abfnrtv"[escape - "\a\b\f\n\r\t\v"];
      ++at;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      ++at;
      continue;
    }
    wchar_t w = 0;
    size_t len = mbrtowc(&w, name.data() + at, name.size() - at, &state);
    // mbrtowc gives 0 for a null byte, and size_t(-1) or size_t(-2), both more than what is left,
    // for an invalid or unfinished character. The state is then reset, and one byte alone is
    // consumed so that a valid character right after it is still found. Byte 27 becomes \033.
    if (len == 0 || len > name.size() - at || !iswprint(wint_t(w))) {
      state = mbstate_t{};
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
      ++at;
      continue;
    }
    out.append(name, at, len);
    at += len;
  }
  return out;
}

std::string mode_text(const TarMember& m) {
  std::string s(10, '-');
  s[0] = type_letter(m);
  const char* rwx = "rwxrwxrwx";
  for (size_t i = 0; i < 9; ++i)
    if (m.mode & (0400u >> i)) s[1 + i] = rwx[i];
  // Runs after the loop above, as it reads the execute slot that loop filled: 04755 gives rws for
  // the owner, 04644 gives rwS.
  auto special = [&](size_t at, uint32_t bit, char set) {
    if (m.mode & bit) s[at] = s[at] == 'x' ? set : char(set - 'a' + 'A');
  };
  special(3, 04000, 's');
  special(6, 02000, 's');
  special(9, 01000, 't');
  return s;
}

std::string listing(const TarTree& tree) {
  // Members mostly share an owner and a few times: the last one's text of each is kept, as
  // quoting the owner, localtime_r and strftime took most of a million members' listing.
  size_t owner_width = 0, size_width = 0;
  const TarMember* last_owned = nullptr;
  std::string who;
  char size[32];
  for (const TarMember& m : tree.members) {
    if (!last_owned || !same_owner(*last_owned, m)) owner_width = std::max(owner_width, (who = owner(m)).size());
    last_owned = &m;
    size_width = std::max(size_width, size_column(m, size));
  }
  std::string text;
  const TarMember* last_timed = nullptr;
  // who still holds the last member's owner from the first pass, so the first member must work out
  // its own again.
  last_owned = nullptr;
  std::string time;
  for (const TarMember& m : tree.members) {
    if (!last_timed || last_timed->mtime.sec != m.mtime.sec) time = time_text(m.mtime);
    last_timed = &m;
    if (!last_owned || !same_owner(*last_owned, m)) who = owner(m);
    last_owned = &m;
    size_t size_length = size_column(m, size);
    text += mode_text(m);
    text += ' ';
    text += who;
    // One run of spaces pads the owner on its right and the size on its left: widths 9 and 5 with
    // texts of 9 and 3 give 0 + 1 + 2 = 3.
    text.append(owner_width - who.size() + 1 + size_width - size_length, ' ');
    text.append(size, size_length);
    text += ' ';
    text += time;
    text += ' ';
    add_name_and_link(text, m);
    text += '\n';
  }
  return text;
}

std::string unlisted_end(const TarTree& tree, const std::string& archive) {
  std::string at = archive + " is cut short at byte " + std::to_string(tree.archive_size);
  if (!tree.members.empty()) {
    const TarMember& last = tree.members.back();
    int64_t data = last.header + kBlock;
    // With a header at 0, 600 bytes stored and an archive of 1000, the data would end at 1112, and
    // 1000 - 512 = 488 bytes are held.
    if (data + int64_t(last.stored) > tree.archive_size)
      return at + ": " +
             cut_short(quoted_name(last.name), uint64_t(std::max<int64_t>(tree.archive_size - data, 0)), last.stored);
  }
  // The walk rounds data up to whole blocks, so its end may pass the archive's when just the last
  // padding is absent; that counts as whole.
  if (tree.end >= tree.archive_size) return "";
  if (tree.archive_size - tree.end < kBlock) return at + ", inside the header at byte " + std::to_string(tree.end);
  uint8_t block[kBlock];
  bool read = open_archive(archive)->read(block, sizeof block, tree.end) == kBlock;
  if (!read || std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; })) return "";
  // A header the walk could not go on from: its size or extension data is none an archive holds.
  return "the header at byte " + std::to_string(tree.end) + " of " + archive +
         " gives a size no archive holds: what follows it is not listed";
}

std::vector<std::string> skipped_blocks(const TarTree& tree, const std::string& archive) {
  std::vector<std::string> lines;
  // A negative next means no valid header followed the run.
  for (auto [at, next] : tree.no_headers)
    lines.push_back("the block at byte " + std::to_string(at) + " of " + archive +
                    " is no tar header (its checksum does not hold): skipped to " +
                    (next < 0 ? "the archive's end" : "the next header, at byte " + std::to_string(next)) +
                    ", as tar does");
  return lines;
}

}  // namespace sim
