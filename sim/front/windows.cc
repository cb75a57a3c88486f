#include "windows.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "tar_index.h"
#include "tar_tree.h"

namespace sim {

namespace {

// Positions 0 to INT32_MAX: the bytes a window may hold.
constexpr int64_t kReach = int64_t(INT32_MAX) + 1;
constexpr int64_t kBlock = 512;

class Planner {
 public:
  Planner(ArchiveBytes& bytes, int64_t archive_size, const std::string& archive, const std::vector<WantedFile>& wanted,
          const std::vector<int64_t>& member_headers, const KnownHeaders& every_header)
      : bytes_(bytes),
        archive_size_(archive_size),
        archive_(archive),
        wanted_(wanted),
        members_(member_headers),
        headers_(every_header),
        refused_(wanted.size()) {
    plan_.window_of.assign(wanted.size(), WindowPlan::kNone);
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].index_name.empty())
        refuse(i,
               "its header's name field is empty (its path is all in the ustar prefix), so arcvol "
               "indexes no name to open it by");
      else if (uint64_t(kReach - kBlock) < wanted[i].size)
        refuse(i, "its " + std::to_string(wanted[i].size) +
                      " bytes do not fit one window of arcvol's: 2 GiB with its header is the farthest a "
                      "request reaches");
    }
  }

  WindowPlan plan() {
    whole_archive();
    for (size_t i = 0; i < wanted_.size(); ++i)
      if (unserved(i)) window_from(wanted_[i].header);
    return std::move(plan_);
  }

 private:
  void refuse(size_t i, std::string why) {
    refused_[i] = true;
    plan_.refused[i] = std::move(why);
  }

  bool unserved(size_t i) const { return plan_.window_of[i] == WindowPlan::kNone && !refused_[i]; }

  // The wanted file whose header e is, if any: its number, else kNone. A walk goes on in archive
  // order, so each look goes on from next, the first wanted file it has not passed.
  size_t wanted_at(const IndexedHeader& e, size_t& next) const {
    while (next < wanted_.size() && wanted_[next].header < e.header) ++next;
    return next < wanted_.size() && wanted_[next].header == e.header ? next : WindowPlan::kNone;
  }

  size_t first_wanted_from(int64_t at) const {
    return size_t(std::lower_bound(wanted_.begin(), wanted_.end(), at,
                                   [](const WantedFile& f, int64_t a) { return f.header < a; }) -
                  wanted_.begin());
  }

  // A file the window can serve: one still to serve whose bytes lie within its reach.
  bool fits(const IndexedHeader& e, size_t i) const {
    return i != WindowPlan::kNone && unserved(i) && int64_t(e.pos) + int64_t(wanted_[i].size) <= kReach;
  }

  // Window 0: its "open" finds the last entry of each name.
  void whole_archive() {
    std::vector<IndexedHeader> entries;
    entries.reserve(headers_.size());  // as many as the host's walk read, where the two agree
    WalkEnd end = walk_index(
        bytes_, 0, archive_size_,
        [&](const IndexedHeader& e) {
          entries.push_back(e);
          return true;
        },
        &headers_);
    std::vector<bool> last = last_of_each(entries.size(), [&](size_t i) { return std::string_view(entries[i].name); });
    size_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i)
      if (size_t w = last[i] ? wanted_at(entries[i], next) : WindowPlan::kNone; fits(entries[i], w))
        plan_.window_of[w] = 0;
    plan_.windows.push_back(Window{0, archive_size_, entries.size()});
    note_end(0, entries, end);
  }

  // A window from the header of a file no window serves yet, ending before the next header of a
  // name it serves.
  void window_from(int64_t start) {
    size_t k = plan_.windows.size();
    Window w{start, std::min(archive_size_, start + kReach), 0};
    std::unordered_set<std::string> serving;
    std::vector<IndexedHeader> entries;
    bool cut = false;
    size_t next = first_wanted_from(start);
    WalkEnd end = walk_index(
        bytes_, w.start, w.end,
        [&](const IndexedHeader& e) {
          if (serving.count(e.name)) return !(cut = true);
          entries.push_back(e);
          if (size_t i = wanted_at(e, next); fits(e, i)) {
            serving.insert(e.name);
            plan_.window_of[i] = k;
          }
          return true;
        },
        &headers_);
    if (cut) w.end = end.at;
    w.entries = entries.size();
    plan_.windows.push_back(w);
    if (!cut) note_end(k, entries, end);
  }

  // Where the walk left the archive's headers (an entry at no header: the size before it was not
  // one), or stopped while files to serve follow: one line naming the byte and the members after it.
  void note_end(size_t k, const std::vector<IndexedHeader>& entries, const WalkEnd& end) {
    size_t next = headers_.first_from(plan_.windows[k].start);
    auto astray = std::find_if(entries.begin(), entries.end(),
                               [&](const IndexedHeader& e) { return !headers_.has(e.header, next); });
    int64_t at = astray != entries.end() ? astray->header : end.at;
    bool files_follow = false;
    for (size_t i = first_wanted_from(at); i < wanted_.size() && !files_follow; ++i) files_follow = unserved(i);
    if (!files_follow) return;
    uint8_t block[kBlock] = {};
    bool read = bytes_.read(block, sizeof block, at) == int64_t(sizeof block);
    std::string why = astray != entries.end() && read && !checksum_holds(block)
                          ? "a header whose checksum does not hold"
                      : astray != entries.end() ? "no header, but a member's data"
                      : end.past_reach          ? "past the 2 GiB a request reaches"
                      : read && block[0] == 0   ? "a header with an empty name field"
                                                : "a header arcvol cannot read whole";
    size_t follow = size_t(members_.end() - std::lower_bound(members_.begin(), members_.end(), at));
    if (astray != entries.end() || !end.past_reach) plan_.short_ends.insert(at);
    plan_.index_ends[at] = "arcvol's index of " + archive_ +
                           (k ? " from byte " + std::to_string(plan_.windows[k].start) : "") + " ends at byte " +
                           std::to_string(at) + " (" + why + "), though " + std::to_string(follow) +
                           (follow == 1 ? " member follows" : " members follow") +
                           "; they are served through further windows";
  }

  ArchiveBytes& bytes_;
  int64_t archive_size_;
  const std::string& archive_;
  const std::vector<WantedFile>& wanted_;
  const std::vector<int64_t>& members_;
  const KnownHeaders& headers_;
  std::vector<bool> refused_;  // by wanted number, as plan_.refused has them, looked up at every entry
  WindowPlan plan_;
};

}  // namespace

std::string mount_point(size_t window) { return window == 0 ? "/mnt" : "/mnt" + std::to_string(window); }

WindowPlan plan_windows(ArchiveBytes& bytes, int64_t archive_size, const std::string& archive,
                        const std::vector<WantedFile>& wanted, const std::vector<int64_t>& member_headers,
                        const KnownHeaders& every_header) {
  return Planner(bytes, archive_size, archive, wanted, member_headers, every_header).plan();
}

}  // namespace sim
