#include "tar_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "tar_index.h"
#include "windows.h"

namespace sim {

namespace {

constexpr size_t kBlock = 512;

struct Field {
  size_t at, size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kMagic{257, 6}, kUser{265, 32}, kGroup{297, 32}, kDevMajor{329, 8},
    kDevMinor{337, 8}, kPrefix{345, 155};
constexpr size_t kTypeflag = 156;

std::string text(const uint8_t* h, Field f) {
  const char* s = reinterpret_cast<const char*>(h + f.at);
  // A field filled to its full width has no NUL, so the length is capped at the field's size.
  return std::string(s, strnlen(s, f.size));
}

// Octal digits after optional spaces, or the base-256 form of large values (first byte's high
// bit set). Anything unreadable is 0.
uint64_t number(const uint8_t* h, Field f) {
  const uint8_t* p = h + f.at;
  if (p[0] & 0x80) {
    if (p[0] == 0xFF) return 0;  // negative
    uint64_t v = p[0] & 0x7F;
    // Big-endian: a field of 0x80, zeros, then 0x01 0x00 gives 256.
    for (size_t i = 1; i < f.size; ++i) v = v << 8 | p[i];
    return v;
  }
  size_t i = 0;
  while (i < f.size && p[i] == ' ') ++i;
  uint64_t v = 0;
  // Stops at the first byte that is no octal digit, such as the closing NUL or space: "0000644"
  // gives 420.
  for (; i < f.size && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + (p[i] - '0');
  return v;
}

}  // namespace

// The checksum counts the header's bytes with its own field as spaces; old writers summed them
// as signed bytes.
bool checksum_holds(const uint8_t* h) {
  uint64_t want = number(h, kChecksum);
  // A byte with its high bit set counts 256 less signed; the sums run over the whole block in
  // one loop the compiler makes wide, and the field's own bytes are taken back out after.
  uint32_t sum = 0, high = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += h[i];
    high += h[i] >> 7;
  }
  for (size_t i = kChecksum.at; i < kChecksum.at + kChecksum.size; ++i) {
    sum += ' ' - h[i];
    high -= h[i] >> 7;
  }
  int64_t as_unsigned = sum, as_signed = int64_t(sum) - 256 * int64_t(high);
  return uint64_t(as_unsigned) == want || uint64_t(as_signed) == want;
}

namespace {

using Records = std::map<std::string, std::string, std::less<>>;

void read_pax(const std::string& data, Records& into) {
  for (auto& [key, value] : pax_records(data)) into[key] = value;
}

// "SECONDS[.FRACTION]", perhaps negative, as pax writes times; otherwise where it is no time.
TarTime pax_time(const std::string& text, TarTime otherwise) {
  size_t i = text[0] == '-' ? 1 : 0, digits = i;
  int64_t sec = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) sec = sec * 10 + (text[i] - '0');
  if (i == digits || i - digits > 18) return otherwise;
  uint32_t nsec = 0, place = 100'000'000;
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, place /= 10)
      nsec += uint32_t(text[i] - '0') * place;
  if (i != text.size()) return otherwise;
  if (digits == 0) return {sec, nsec};
  // -1.25 is 1.25 seconds before 1970: -2 and three quarters of a second.
  return nsec ? TarTime{-sec - 1, 1'000'000'000 - nsec} : TarTime{-sec, 0};
}

// The components of a member path inside the tree, each a view of path; false when it has a
// ".." component.
bool components(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view c = path.substr(at, slash - at);
    at = slash + 1;
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return true;
}

class Builder {
 public:
  Builder(TarTree& tree, int64_t archive_size, TarTime archive_time)
      : tree_(tree), archive_size_(archive_size), archive_time_(archive_time) {
    tree_.root->inode = ++inodes_;
  }

  // size is the bytes the member takes in the archive; a sparse member's map says its file's.
  void member(const uint8_t* h, int64_t header, uint64_t size, const SparseMap* sparse) {
    std::string name = sparse && !sparse->name.empty() ? sparse->name
                       : long_name_.empty()            ? pax("path", "")
                                                       : long_name_;
    bool posix = std::memcmp(h + kMagic.at, "ustar\0", 6) == 0;
    if (name.empty()) {
      name = text(h, kName);
      std::string prefix = posix ? text(h, kPrefix) : "";
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = long_link_.empty() ? pax("linkpath", text(h, kLinkName)) : long_link_;
    char type = char(h[kTypeflag]);
    TarNode n;
    n.mode = uint32_t(number(h, kMode)) & 07777;
    n.uid = uint32_t(pax_number("uid", number(h, kUid)));
    n.gid = uint32_t(pax_number("gid", number(h, kGid)));
    n.mtime = pax_time("mtime", TarTime{int64_t(number(h, kMtime)), 0});
    n.atime = pax_time("atime", n.mtime);
    n.ctime = pax_time("ctime", n.mtime);
    n.size = size;
    n.device_major = uint32_t(number(h, kDevMajor));
    n.device_minor = uint32_t(number(h, kDevMinor));
    TarMember& listed = tree_.members.emplace_back(
        TarMember{header, type, name, link, n.mode, n.uid, n.gid, pax("uname", text(h, kUser)),
                  pax("gname", text(h, kGroup)), size, n.mtime, n.device_major, n.device_minor, 0});
    listed.stored = size;
    long_name_.clear();
    long_link_.clear();
    local_.clear();

    std::vector<std::string_view>& path = path_;
    if (!components(name, path)) return skip(name, "a \"..\" in its path");
    bool is_directory = type == '5' || type == 'D' ||
                        (!name.empty() && name.back() == '/' && (type == '0' || type == 0));
    if (path.empty()) return is_directory ? attributes(*tree_.root, n) : skip(name, "a file in the root's place");
    if (is_directory) return directory(path, n);
    switch (type) {
      case '2':
        n.kind = TarNode::Kind::symlink;
        n.link = link;
        put(path, std::move(n));
        return;
      case '1': {
        // Extraction links the name to whatever stands at the target's path by then.
        std::shared_ptr<TarNode> target = node_at(link);
        if (!target || target->kind == TarNode::Kind::directory) return skip(name, "a hard link to no file before it");
        if (target->kind == TarNode::Kind::file) listed.data_pos = target->data_pos;
        place(entry(*parent_of(path), path.back()), std::move(target));
        return;
      }
      case '3':
      case '4':
      case '6':
        n.kind = type == '3'   ? TarNode::Kind::character_device
                 : type == '4' ? TarNode::Kind::block_device
                               : TarNode::Kind::fifo;
        n.size = 0;
        put(path, std::move(n));
        return;
      case 'V':
      case 'M':
      case 'N': return skip(name, std::string("type ") + type + " is not served");
      default:  // regular files, and unknown types as regular files, as extraction does
        n.kind = TarNode::Kind::file;
        n.data_pos = header + int64_t(kBlock);
        n.index_name = text(h, Field{kName.at, 99});
        n.held = n.data_pos >= archive_size_ ? 0 : std::min<uint64_t>(size, uint64_t(archive_size_ - n.data_pos));
        if (sparse) {
          if (!sparse->fault.empty()) {
            tree_.skipped.push_back(name + ": " + sparse->fault);
          } else {
            n.size = listed.size = sparse->size;  // tar -tv lists a sparse file's real size
            listed.stored = sparse->extension_bytes + size;
            int64_t data = int64_t(sparse->extension_bytes + size);  // the extension blocks come before the chunks
            n.held = sparse->file_held(uint64_t(std::clamp<int64_t>(archive_size_ - n.data_pos, 0, data)));
          }
          n.sparse = std::make_shared<const SparseMap>(*sparse);
        }
        tree_.files.push_back(joined(path));
        listed.data_pos = n.data_pos;
        file_nodes_.push_back(put(path, std::move(n)));
        return;
    }
  }

  void long_name(std::string s) { long_name_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void long_link(std::string s) { long_link_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void local_pax(const std::string& data) { read_pax(data, local_); }
  void global_pax(const std::string& data) { read_pax(data, global_); }
  // pax "size" beats the header's field for the bytes a member takes.
  uint64_t size(const uint8_t* h) { return pax_number("size", number(h, kSize)); }

  // Each file node of the tree, once, in archive order: while no node has left the tree those
  // the file members made, else found.
  std::vector<TarNode*> files() const;
  // Whether every path the files held is still one of them: no node ever left the tree.
  bool files_stand() const { return !replaced_; }

 private:
  // The member's pax record of key, else the archive's; null when neither gives one.
  const std::string* record(std::string_view key) const {
    if (auto it = local_.find(key); it != local_.end()) return &it->second;
    if (auto it = global_.find(key); it != global_.end()) return &it->second;
    return nullptr;
  }
  std::string pax(std::string_view key, std::string otherwise) const {
    const std::string* r = record(key);
    return r ? *r : otherwise;
  }
  uint64_t pax_number(std::string_view key, uint64_t otherwise) const {
    const std::string* r = record(key);
    return r ? std::strtoull(r->c_str(), nullptr, 10) : otherwise;
  }
  TarTime pax_time(std::string_view key, TarTime otherwise) const {
    const std::string* r = record(key);
    return r ? sim::pax_time(*r, otherwise) : otherwise;
  }

  void skip(const std::string& name, const std::string& why) { tree_.skipped.push_back(name + ": " + why); }

  static std::string joined(const std::vector<std::string_view>& path) {
    std::string out;
    for (std::string_view c : path) (out.empty() ? out : out += '/') += c;
    return out;
  }

  // The node a path names, to share it.
  std::shared_ptr<TarNode> node_at(const std::string& path) const {
    std::vector<std::string_view> parts;
    if (!components(path, parts)) return nullptr;
    std::shared_ptr<TarNode> n;
    for (const TarNode* d = tree_.root.get(); std::string_view c : parts) {
      if (d->kind != TarNode::Kind::directory) return nullptr;
      auto it = d->children.find(c);
      if (it == d->children.end()) return nullptr;
      n = it->second;
      d = n.get();
    }
    return n;
  }

  // A directory no member has made yet: extraction makes it then, so it bears that time, which
  // the archive file's own stands for.
  std::shared_ptr<TarNode> implied_directory() {
    auto d = std::make_shared<TarNode>();
    d->mtime = d->atime = d->ctime = archive_time_;
    d->inode = ++inodes_;
    return d;
  }

  // The entry of name in directory d, made empty where there is none. Members mostly come in
  // order of name within a directory, so one after the last goes at the end without a search.
  static std::shared_ptr<TarNode>& entry(TarNode& d, std::string_view name) {
    auto& c = d.children;
    auto at = !c.empty() && std::prev(c.end())->first < name ? c.end() : c.lower_bound(name);
    if (at == c.end() || at->first != name) at = c.emplace_hint(at, name, nullptr);
    return at->second;
  }

  // An entry takes its node, a later member winning over whatever stood there.
  void place(std::shared_ptr<TarNode>& at, std::shared_ptr<TarNode> node) {
    replaced_ = replaced_ || at;
    at = std::move(node);
  }

  // The directory that holds the last component, made (or made a directory) where needed: a
  // later member wins over whatever stood at its path. The last one found is kept, as members
  // mostly come a directory at a time: a directory leaves the tree only where a member takes its
  // path or one above it, which looks up a shorter path first, so the one kept is in the tree.
  TarNode* parent_of(const std::vector<std::string_view>& path) {
    auto dirs_end = path.end() - 1;
    if (parent_ && std::equal(path.begin(), dirs_end, parent_path_.begin(), parent_path_.end())) return parent_;
    TarNode* n = tree_.root.get();
    for (auto c = path.begin(); c != dirs_end; ++c) {
      std::shared_ptr<TarNode>& child = entry(*n, *c);
      if (!child || child->kind != TarNode::Kind::directory) place(child, implied_directory());
      n = child.get();
    }
    parent_path_.assign(path.begin(), dirs_end);
    return parent_ = n;
  }

  TarNode* put(const std::vector<std::string_view>& path, TarNode&& node) {
    node.inode = ++inodes_;
    std::shared_ptr<TarNode>& at = entry(*parent_of(path), path.back());
    place(at, std::make_shared<TarNode>(std::move(node)));
    return at.get();
  }

  void directory(const std::vector<std::string_view>& path, const TarNode& attrs) {
    std::shared_ptr<TarNode>& d = entry(*parent_of(path), path.back());
    if (!d || d->kind != TarNode::Kind::directory) place(d, implied_directory());
    attributes(*d, attrs);
  }

  static void attributes(TarNode& d, const TarNode& attrs) {
    d.mode = attrs.mode;
    d.uid = attrs.uid;
    d.gid = attrs.gid;
    d.mtime = attrs.mtime;
    d.atime = attrs.atime;
    d.ctime = attrs.ctime;
  }

  TarTree& tree_;
  int64_t archive_size_;
  TarTime archive_time_;
  uint64_t inodes_ = 0;
  std::string long_name_, long_link_;
  Records local_, global_;
  std::vector<std::string_view> path_;  // the member's components, kept for the next member's
  std::vector<std::string> parent_path_;
  TarNode* parent_ = nullptr;         // the directory at parent_path_, while no node has left the tree
  bool replaced_ = false;             // whether a node ever left the tree
  std::vector<TarNode*> file_nodes_;  // each regular file member's node, in archive order
};

// Each node's count of names, once the tree is whole: every name of a node that is no
// directory counts once.
void count_links(TarNode& root) {
  std::vector<TarNode*> named;
  std::vector<TarNode*> todo = {&root};
  while (!todo.empty()) {
    TarNode* d = todo.back();
    todo.pop_back();
    d->links = 2;
    for (auto& [name, child] : d->children) {
      if (child->kind != TarNode::Kind::directory) {
        named.push_back(child.get());
        continue;
      }
      ++d->links;
      todo.push_back(child.get());
    }
  }
  for (TarNode* n : named) n->links = 0;
  for (TarNode* n : named) ++n->links;
}

// Every file node of the tree, depth first, a node with hard links once for each name.
void files_of(TarNode& n, std::vector<TarNode*>& out) {
  if (n.kind == TarNode::Kind::file) out.push_back(&n);
  for (auto& [name, child] : n.children) files_of(*child, out);
}

std::vector<TarNode*> Builder::files() const {
  if (files_stand()) return file_nodes_;
  std::vector<TarNode*> found;
  files_of(*tree_.root, found);
  std::sort(found.begin(), found.end(), [](const TarNode* a, const TarNode* b) { return a->data_pos < b->data_pos; });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace

// Component by component as components() splits it, with no copy of any.
const TarNode* TarTree::find(const std::string& path) const {
  const TarNode* n = root.get();
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view c(path.data() + at, slash - at);
    at = slash + 1;
    if (c == "..") return nullptr;
    if (c.empty() || c == ".") continue;
    if (n->kind != TarNode::Kind::directory) return nullptr;
    auto it = n->children.find(c);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

namespace {

bool all_zeros(const uint8_t* block) {
  return std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; });
}

// Each path of the given file nodes (hard links too), depth first.
void paths_of(const TarNode& n, const std::string& path, const std::unordered_map<const TarNode*, std::string>& nodes,
              std::map<std::string, std::string>& out) {
  if (auto it = nodes.find(&n); it != nodes.end()) out[path] = it->second;
  for (auto& [name, child] : n.children) paths_of(*child, path.empty() ? name : path + "/" + name, nodes, out);
}

// Each file routed to the window that serves it, or said why none can; only the files the
// tree ends with are planned for, a later copy of a path having taken the place of the earlier.
void route(TarTree& tree, const Builder& b, ArchiveBytes& bytes, const std::string& archive,
           const std::vector<int64_t>& members, const KnownHeaders& headers) {
  std::vector<TarNode*> files = b.files();
  std::vector<WantedFile> wanted;
  std::vector<TarNode*> wanted_nodes;
  wanted.reserve(files.size());
  wanted_nodes.reserve(files.size());
  for (TarNode* file : files) {
    const SparseMap* sparse = file->sparse.get();
    // A sparse map that cannot be used was said as the tree was read: its file is not served.
    if (sparse && !sparse->fault.empty()) continue;
    // What arcvol reads of a sparse file is its stored chunks, not the file they lay out.
    wanted.push_back(
        WantedFile{file->data_pos - int64_t(kBlock), file->index_name, sparse ? sparse->stored() : file->size});
    wanted_nodes.push_back(file);
  }
  WindowPlan plan = plan_windows(bytes, tree.archive_size, archive, wanted, members, headers);
  std::unordered_map<const TarNode*, std::string> unserved;
  for (size_t i = 0; i < wanted.size(); ++i) {
    TarNode& n = *wanted_nodes[i];
    n.served = plan.window_of[i] != WindowPlan::kNone;
    if (n.served) n.window = plan.window_of[i];
    else unserved[&n] = plan.refused[i];
  }
  if (!unserved.empty()) paths_of(*tree.root, "", unserved, tree.unserved);
  // A path that several headers held is listed once, at its last.
  if (!b.files_stand()) {
    std::vector<bool> last = last_of_each(tree.files.size(), [&](size_t i) { return std::string_view(tree.files[i]); });
    std::vector<std::string> own;
    for (size_t i = 0; i < tree.files.size(); ++i) {
      const TarNode* n = last[i] ? tree.find(tree.files[i]) : nullptr;
      if (n && n->kind == TarNode::Kind::file) own.push_back(std::move(tree.files[i]));
    }
    tree.files = std::move(own);
  }
  for (auto& [at, line] : plan.index_ends) tree.index_ends.push_back(line);
  tree.index_short = !plan.short_ends.empty();
  for (auto [at, next] : tree.no_headers)
    if (!plan.index_ends.count(at))
      tree.skipped.push_back("byte " + std::to_string(at) + ": no tar header, its checksum does not hold; skipped to " +
                             (next < 0 ? "the archive's end" : "the next header, at byte " + std::to_string(next)) +
                             ", as tar does");
  tree.windows = std::move(plan.windows);
}

}  // namespace

TarTree read_tar_tree(const std::string& archive) {
  ReadAhead source(open_archive(archive));  // headers of small members lie close together
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0)
    throw std::runtime_error("cannot read " + archive + ": " + std::strerror(errno));
  TarTree tree;
  tree.archive_size = source.size();
  // An archive of small files holds about a member a KiB (a header, a block of data): room for
  // that many, up to a million, spares copying every member as the lists grow. What is not
  // filled is address space only, never touched.
  size_t expected = size_t(std::min<int64_t>(tree.archive_size / 1024, 1 << 20));
  tree.members.reserve(expected);
  tree.files.reserve(expected);
  Builder b(tree, tree.archive_size, TarTime{st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)});
  std::vector<int64_t> members;
  members.reserve(expected);
  KnownHeaders headers;
  headers.reserve(expected);
  std::vector<std::pair<std::string, std::string>> records;  // the extended header's before the next member
  uint8_t h[kBlock];
  // Extension data larger than this is no name or header anyone writes: the archive is garbage.
  constexpr uint64_t kLargestExtension = 1 << 20;
  int64_t offset = 0;
  for (;;) {
    // A header whose name field is empty is read all the same: its whole path may be in the
    // ustar prefix.
    if (source.read(h, kBlock, offset) != int64_t(kBlock) || all_zeros(h)) break;
    if (!checksum_holds(h)) {
      if (tree.no_headers.empty() || tree.no_headers.back().second >= 0) tree.no_headers.emplace_back(offset, -1);
      offset += int64_t(kBlock);
      continue;
    }
    if (!tree.no_headers.empty() && tree.no_headers.back().second < 0) tree.no_headers.back().second = offset;
    headers.add(offset, h);
    char type = char(h[kTypeflag]);
    // 'X' is the pax extended header as Solaris's tar wrote it before pax named it 'x'.
    bool extension = type == 'L' || type == 'K' || type == 'x' || type == 'X' || type == 'g';
    uint64_t size = extension ? number(h, kSize) : b.size(h);
    int64_t data = offset + int64_t(kBlock);
    if (size > (uint64_t(1) << 40)) break;  // past any archive a disk of this machine holds
    const SparseMap* sparse_map = nullptr;
    SparseMap sparse;
    if (extension) {
      if (size > kLargestExtension) break;
      std::string bytes(size, '\0');
      if (source.read(reinterpret_cast<uint8_t*>(bytes.data()), int64_t(size), data) != int64_t(size)) break;
      if (type == 'L') b.long_name(bytes);
      else if (type == 'K') b.long_link(bytes);
      else if (type == 'x' || type == 'X') {
        b.local_pax(bytes);
        records = pax_records(bytes);  // in their order, a key as often as it comes: pax 0.0's sparse map
      } else b.global_pax(bytes);
    } else {
      members.push_back(offset);
      if (read_sparse_map(source, offset, h, size, records, sparse)) sparse_map = &sparse;
      b.member(h, offset, size, sparse_map);
      records.clear();
    }
    // A sparse member's extension blocks lie between its header and the data its size counts.
    offset = data + int64_t((sparse_map ? sparse_map->extension_bytes : 0) + (size + kBlock - 1) / kBlock * kBlock);
  }
  route(tree, b, source, archive, members, headers);
  tree.end = offset;
  count_links(*tree.root);
  return tree;
}

}  // namespace sim
