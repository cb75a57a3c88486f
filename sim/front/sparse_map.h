// Sparse members: a file of which the archive stores only its runs of data (its chunks), one
// after another, with a map of where each lies in the file; the rest of the file is holes that
// read as zeros. Writers keep the map in one of four places:
//   GNU's old form  typeflag 'S': four entries in the header, more in extension blocks after it
//                   (before the stored data, outside its size); the real size in the header
//   pax 0.0         GNU.sparse.offset / GNU.sparse.numbytes records, a pair per chunk
//   pax 0.1         GNU.sparse.map: "offset,size,offset,size,..."
//   pax 1.0         the map at the start of the stored data as decimal lines (the count of
//                   chunks, then offset and size of each), padded to a whole block
// The pax forms give the real size (GNU.sparse.size, or GNU.sparse.realsize for 1.0) and name
// (GNU.sparse.name) the header's do not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/archive_bytes.h"

namespace sim {

struct SparseChunk {
  uint64_t offset = 0, size = 0;  // in the file
  uint64_t at = 0;                // where its bytes lie in the member's data
};

struct SparseMap {
  uint64_t size = 0;       // the file's real size
  std::string name;        // its real name where the pax records give one, else ""
  uint64_t chunks_at = 0;  // where the first chunk lies in the member's data, which starts 512 bytes past its header
  uint64_t extension_bytes = 0;     // the 'S' header's extension blocks, which the header's size leaves out
  std::vector<SparseChunk> chunks;  // in file order, apart, each within size
  // Why the map cannot be used, refused out loud: "" when it can.
  std::string fault;

  // The bytes of the member's data up to its last chunk's end.
  uint64_t stored() const { return chunks.empty() ? chunks_at : chunks.back().at + chunks.back().size; }
  // The file's bytes that can be laid out when the archive holds only held bytes of the member's
  // data: up to the first chunk it holds only part of, or the whole file.
  uint64_t file_held(uint64_t held) const;
};

// pax records ("LEN key=value\n", LEN counting the whole record) in the order they come, a key
// as often as it comes; reading stops at the first record that is not whole.
std::vector<std::pair<std::string, std::string>> pax_records(const std::string& data);

// The map of the member whose header block h lies at header in archive, stored
// taking stored bytes after it (the header's size, or pax "size"), with the pax records of the
// extended header before it. False when the member is not sparse.
bool read_sparse_map(ArchiveBytes& archive, int64_t header, const uint8_t* h, uint64_t stored,
                     const std::vector<std::pair<std::string, std::string>>& records, SparseMap& map);

// The bytes arccat prints, the members' data one after another, laid out as the files they are:
// a plain member's bytes pass through, a sparse member's chunks come out at their offsets with
// zeros for its holes, and what lies before its first chunk (the extension blocks, the 1.0 map)
// is dropped.
class StoredAsFiles {
 public:
  using Out = std::function<void(const uint8_t*, size_t)>;
  explicit StoredAsFiles(Out out) : out_(std::move(out)) {}
  void plain(uint64_t bytes);
  // Of a sparse member whose data the archive holds only held bytes of: takes (and so the
  // request asks arccat for) the data up to the last chunk held, and gives map.file_held(held)
  // bytes.
  uint64_t sparse(const SparseMap& map, uint64_t held);
  void write(const uint8_t* bytes, size_t size);
  // The zeros due after the last bytes written (a file that ends in a hole, or is all hole).
  void finish() { write(nullptr, 0); }

 private:
  struct Span {
    enum class Kind { pass, drop, zeros } kind;
    uint64_t bytes;
  };
  void add(Span::Kind kind, uint64_t bytes);
  Out out_;
  std::vector<Span> spans_;
  size_t next_ = 0;
};

}  // namespace sim
