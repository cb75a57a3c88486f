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
  return std::string(s, strnlen(s, f.size));
}

// Octal digits after optional spaces, or the base-256 form of large values (first byte's high
// bit set). Anything unreadable is 0.
uint64_t number(const uint8_t* h, Field f) {
  const uint8_t* p = h + f.at;
  if (p[0] & 0x80) {
    if (p[0] == 0xFF) return 0;  // negative
    uint64_t v = p[0] & 0x7F;
    for (size_t i = 1; i < f.size; ++i) v = v << 8 | p[i];
    return v;
  }
  size_t i = 0;
  while (i < f.size && p[i] == ' ') ++i;
  uint64_t v = 0;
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

// The components of a member path inside the tree; false when it has a ".." component.
bool components(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string c = path.substr(at, slash - at);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.push_back(c);
    at = slash + 1;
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

    std::vector<std::string> path;
    if (!components(name, path)) return skip(name, "a \"..\" in its path");
    bool is_directory = type == '5' || type == 'D' ||
                        (!name.empty() && name.back() == '/' && (type == '0' || type == 0));
    if (path.empty()) return is_directory ? attributes(*tree_.root, n) : skip(name, "a file in the root's place");
    if (is_directory) return directory(path, n);
    switch (type) {
      case '2':
        n.kind = TarNode::Kind::symlink;
        n.link = link;
        return put(path, std::move(n));
      case '1': {
        // Extraction links the name to whatever stands at the target's path by then.
        std::shared_ptr<TarNode> target = node_at(link);
        if (!target || target->kind == TarNode::Kind::directory) return skip(name, "a hard link to no file before it");
        if (target->kind == TarNode::Kind::file) listed.data_pos = target->data_pos;
        parent_of(path)->children[path.back()] = target;
        return;
      }
      case '3':
      case '4':
      case '6':
        n.kind = type == '3'   ? TarNode::Kind::character_device
                 : type == '4' ? TarNode::Kind::block_device
                               : TarNode::Kind::fifo;
        n.size = 0;
        return put(path, std::move(n));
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
        return put(path, std::move(n));
    }
  }

  void long_name(std::string s) { long_name_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void long_link(std::string s) { long_link_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void local_pax(const std::string& data) { read_pax(data, local_); }
  void global_pax(const std::string& data) { read_pax(data, global_); }
  // pax "size" beats the header's field for the bytes a member takes.
  uint64_t size(const uint8_t* h) { return pax_number("size", number(h, kSize)); }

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

  static std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& c : path) out += (out.empty() ? "" : "/") + c;
    return out;
  }

  // The node a path names, to share it.
  std::shared_ptr<TarNode> node_at(const std::string& path) const {
    std::vector<std::string> parts;
    if (!components(path, parts)) return nullptr;
    std::shared_ptr<TarNode> n;
    for (const TarNode* d = tree_.root.get(); const std::string& c : parts) {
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

  // The directory that holds the last component, made (or made a directory) where needed: a
  // later member wins over whatever stood at its path.
  TarNode* parent_of(const std::vector<std::string>& path) {
    TarNode* n = tree_.root.get();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      std::shared_ptr<TarNode>& child = n->children[path[i]];
      if (!child || child->kind != TarNode::Kind::directory) child = implied_directory();
      n = child.get();
    }
    return n;
  }

  void put(const std::vector<std::string>& path, TarNode&& node) {
    node.inode = ++inodes_;
    parent_of(path)->children[path.back()] = std::make_shared<TarNode>(std::move(node));
  }

  void directory(const std::vector<std::string>& path, const TarNode& attrs) {
    std::shared_ptr<TarNode>& d = parent_of(path)->children[path.back()];
    if (!d || d->kind != TarNode::Kind::directory) d = implied_directory();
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
};

// Each node's count of names, once the tree is whole.
void count_links(TarNode& root) {
  std::map<const TarNode*, uint32_t> names;
  std::vector<TarNode*> todo = {&root};
  while (!todo.empty()) {
    TarNode* d = todo.back();
    todo.pop_back();
    d->links = 2;
    for (auto& [name, child] : d->children) {
      if (child->kind != TarNode::Kind::directory) {
        ++names[child.get()];
        continue;
      }
      ++d->links;
      todo.push_back(child.get());
    }
  }
  for (auto [node, count] : names) const_cast<TarNode*>(node)->links = count;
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

// A file of the tree: the header it reads its bytes after, its node and its path.
struct FileAt {
  int64_t header;
  TarNode* node;
  std::string path;
};

// Every file of the tree, depth first.
void files_of(TarNode& n, const std::string& path, std::vector<FileAt>& out) {
  if (n.kind == TarNode::Kind::file) out.push_back(FileAt{n.data_pos - int64_t(kBlock), &n, path});
  for (auto& [name, child] : n.children) files_of(*child, path.empty() ? name : path + "/" + name, out);
}

// Each file routed to the window that serves it, or said why none can; only the files the
// tree ends with are planned for, a later copy of a path having taken the place of the earlier.
void route(TarTree& tree, ArchiveBytes& bytes, int64_t archive_size, const std::string& archive,
           const std::vector<int64_t>& members, const std::vector<int64_t>& headers) {
  std::vector<FileAt> found;
  found.reserve(tree.files.size());
  files_of(*tree.root, "", found);
  // By header, the names of one node (a file and its hard links) in the order met.
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) order.emplace_back(found[i].header, i);
  std::sort(order.begin(), order.end());
  std::vector<const FileAt*> files;
  files.reserve(order.size());
  for (auto [header, i] : order) files.push_back(&found[i]);
  std::map<int64_t, WantedFile> wanted;
  for (const FileAt* file : files) {
    const SparseMap* sparse = file->node->sparse.get();
    // A sparse map that cannot be used was said as the tree was read: its file is not served.
    if (sparse && !sparse->fault.empty()) continue;
    // What arcvol reads of a sparse file is its stored chunks, not the file they lay out. The
    // files come in order, so each goes at the map's end.
    wanted.emplace_hint(wanted.end(), file->header,
                        WantedFile{file->node->index_name, sparse ? sparse->stored() : file->node->size});
  }
  WindowPlan plan = plan_windows(bytes, archive_size, archive, wanted, members, headers);
  for (const FileAt* file : files) {
    if (!wanted.count(file->header)) {
      file->node->served = false;
      continue;
    }
    auto served = plan.window_of.find(file->header);
    file->node->served = served != plan.window_of.end();
    if (file->node->served) file->node->window = served->second;
    else tree.unserved[file->path] = plan.refused[file->header];
  }
  // A path that several headers held is listed once, at its last.
  std::vector<bool> last = last_of_each(tree.files.size(), [&](size_t i) { return std::string_view(tree.files[i]); });
  std::vector<std::string> own;
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const TarNode* n = last[i] ? tree.find(tree.files[i]) : nullptr;
    if (n && n->kind == TarNode::Kind::file) own.push_back(std::move(tree.files[i]));
  }
  tree.files = std::move(own);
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
  Builder b(tree, tree.archive_size, TarTime{st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)});
  std::vector<int64_t> members, headers;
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
    headers.push_back(offset);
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
  route(tree, source, tree.archive_size, archive, members, headers);
  tree.end = offset;
  count_links(*tree.root);
  return tree;
}

}  // namespace sim
