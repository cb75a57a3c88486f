#include "front/tar_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "front/tar_index.h"

namespace sim {

namespace {

constexpr size_t kBlock = 512;

struct Field {
  size_t at, size;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kLinkName{157, 100}, kMagic{257, 6}, kPrefix{345, 155};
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
  int64_t as_unsigned = 0, as_signed = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.size;
    uint8_t b = in_field ? ' ' : h[i];
    as_unsigned += b;
    as_signed += int8_t(b);
  }
  return uint64_t(as_unsigned) == want || uint64_t(as_signed) == want;
}

namespace {

void read_pax(const std::string& data, std::map<std::string, std::string>& into) {
  for (auto& [key, value] : pax_records(data)) into[key] = value;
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
  Builder(TarTree& tree, const std::vector<IndexedHeader>& index, int64_t archive_size)
      : tree_(tree), served_(index), archive_size_(archive_size) {}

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
    n.uid = uint32_t(number(h, kUid));
    n.gid = uint32_t(number(h, kGid));
    n.mtime = int64_t(std::strtoll(pax("mtime", std::to_string(number(h, kMtime))).c_str(), nullptr, 10));
    n.size = size;
    long_name_.clear();
    long_link_.clear();
    local_.clear();

    std::vector<std::string> path;
    if (!components(name, path)) return skip(name, "a \"..\" in its path");
    bool is_directory = type == '5' || type == 'D' || (name.back() == '/' && (type == '0' || type == 0));
    if (path.empty()) return is_directory ? attributes(*tree_.root, n) : skip(name, "a file in the root's place");
    if (is_directory) return directory(path, n);
    switch (type) {
      case '2':
        n.kind = TarNode::Kind::symlink;
        n.link = link;
        return put(path, std::move(n));
      case '1': {
        const TarNode* target = tree_.find(link);
        if (!target || target->kind != TarNode::Kind::file) return skip(name, "a hard link to no file before it");
        TarNode same;
        same.kind = TarNode::Kind::file;
        same.mode = target->mode;
        same.uid = target->uid;
        same.gid = target->gid;
        same.mtime = target->mtime;
        same.size = target->size;
        same.index_name = target->index_name;
        same.data_pos = target->data_pos;
        same.served = target->served;
        same.held = target->held;
        same.sparse = target->sparse;
        return put(path, std::move(same));
      }
      case '3':
      case '4':
      case '6':
      case 'V':
      case 'M':
      case 'N': return skip(name, std::string("type ") + type + " is not served");
      default:  // regular files, and unknown types as regular files, as extraction does
        n.kind = TarNode::Kind::file;
        n.data_pos = int32_t(header + kBlock);
        n.index_name = text(h, Field{kName.at, 99});
        const IndexedHeader* served = served_.find(n.index_name);
        n.served = served && served->pos == n.data_pos;
        n.held = n.data_pos >= archive_size_ ? 0 : std::min<uint64_t>(size, uint64_t(archive_size_ - n.data_pos));
        if (sparse) {
          if (!sparse->fault.empty()) {
            n.served = false;
            tree_.skipped.push_back(name + ": " + sparse->fault);
          } else {
            n.size = sparse->size;
            int64_t data = int64_t(sparse->extension_bytes + size);  // the extension blocks come before the chunks
            n.held = sparse->file_held(uint64_t(std::clamp<int64_t>(archive_size_ - n.data_pos, 0, data)));
          }
          n.sparse = std::make_shared<const SparseMap>(*sparse);
        }
        return put(path, std::move(n));
    }
  }

  void long_name(std::string s) { long_name_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void long_link(std::string s) { long_link_ = s.substr(0, strnlen(s.c_str(), s.size())); }
  void local_pax(const std::string& data) { read_pax(data, local_); }
  void global_pax(const std::string& data) { read_pax(data, global_); }
  // pax "size" beats the header's field for the bytes a member takes.
  uint64_t size(const uint8_t* h) {
    return std::strtoull(pax("size", std::to_string(number(h, kSize))).c_str(), nullptr, 10);
  }

 private:
  std::string pax(const std::string& key, const std::string& otherwise) const {
    if (auto it = local_.find(key); it != local_.end()) return it->second;
    if (auto it = global_.find(key); it != global_.end()) return it->second;
    return otherwise;
  }

  void skip(const std::string& name, const std::string& why) { tree_.skipped.push_back(name + ": " + why); }

  // The directory that holds the last component, made (or made a directory) where needed: a
  // later member wins over whatever stood at its path.
  TarNode* parent_of(const std::vector<std::string>& path) {
    TarNode* n = tree_.root.get();
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      std::unique_ptr<TarNode>& child = n->children[path[i]];
      if (!child || child->kind != TarNode::Kind::directory) child = std::make_unique<TarNode>();
      n = child.get();
    }
    return n;
  }

  void put(const std::vector<std::string>& path, TarNode&& node) {
    parent_of(path)->children[path.back()] = std::make_unique<TarNode>(std::move(node));
  }

  void directory(const std::vector<std::string>& path, const TarNode& attrs) {
    std::unique_ptr<TarNode>& d = parent_of(path)->children[path.back()];
    if (!d || d->kind != TarNode::Kind::directory) d = std::make_unique<TarNode>();
    attributes(*d, attrs);
  }

  static void attributes(TarNode& d, const TarNode& attrs) {
    d.mode = attrs.mode;
    d.uid = attrs.uid;
    d.gid = attrs.gid;
    d.mtime = attrs.mtime;
  }

  TarTree& tree_;
  ServedEntries served_;
  int64_t archive_size_;
  std::string long_name_, long_link_;
  std::map<std::string, std::string> local_, global_;
};

}  // namespace

const TarNode* TarTree::find(const std::string& path) const {
  std::vector<std::string> parts;
  if (!components(path, parts)) return nullptr;
  const TarNode* n = root.get();
  for (const std::string& c : parts) {
    if (n->kind != TarNode::Kind::directory) return nullptr;
    auto it = n->children.find(c);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

TarTree read_tar_tree(const std::string& archive) {
  std::vector<IndexedHeader> index = index_headers(archive);
  std::unordered_map<int64_t, SparseMap> sparse = sparse_maps(archive);
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + archive + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot read " + archive + ": " + std::strerror(errno));
  }
  TarTree tree;
  Builder b(tree, index, st.st_size);
  uint8_t h[kBlock];
  // Extension data larger than this is no name or header anyone writes: the archive is garbage.
  constexpr uint64_t kLargestExtension = 1 << 20;
  for (int64_t offset = 0;;) {
    if (::pread(fd, h, kBlock, offset) != ssize_t(kBlock) || h[0] == 0 || !checksum_holds(h)) break;
    char type = char(h[kTypeflag]);
    bool extension = type == 'L' || type == 'K' || type == 'x' || type == 'g';
    uint64_t size = extension ? number(h, kSize) : b.size(h);
    int64_t data = offset + int64_t(kBlock);
    if (size > (uint64_t(1) << 40)) break;  // past any archive a disk of this machine holds
    const SparseMap* sparse_map = nullptr;
    if (extension) {
      if (size > kLargestExtension) break;
      std::string bytes(size, '\0');
      if (::pread(fd, bytes.data(), size, data) != ssize_t(size)) break;
      if (type == 'L') b.long_name(bytes);
      else if (type == 'K') b.long_link(bytes);
      else if (type == 'x') b.local_pax(bytes);
      else b.global_pax(bytes);
    } else {
      auto found = sparse.find(offset);
      if (found != sparse.end()) sparse_map = &found->second;
      b.member(h, offset, size, sparse_map);
    }
    // A sparse member's extension blocks lie between its header and the data its size counts.
    offset = data + int64_t((sparse_map ? sparse_map->extension_bytes : 0) + (size + kBlock - 1) / kBlock * kBlock);
  }
  ::close(fd);
  return tree;
}

}  // namespace sim
