#include "archive_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "seek_points.h"
#include "span_copies.h"
#include "stream_decoders.h"

namespace sim {

namespace {

// A point every MiB of output at least: a read anywhere decodes 1 MiB and a block on average,
// a few milliseconds, and a gzip archive's points take about 1/100 of its size in the cache.
constexpr int64_t kSpan = 1 << 20;
// Decoded bytes are kept in chunks of this size, the most recent kChunksKept of them, so that a
// reader going on where it left off decodes nothing twice.
constexpr int64_t kChunk = 256 << 10;
constexpr size_t kChunksKept = 64;
constexpr size_t kInput = 1 << 20, kOutput = 256 << 10;
// A read of at most this much is kept for the next open: a header, a long name, a pax record.
constexpr int64_t kKeptRead = 4096;
// Decoders kept going where they stopped: one for each reader going through the archive at once
// (the driver's walk, the host's, a person's reads), a few more for readers seeking about.
constexpr size_t kCursors = 4;
// Copies of spans decoded (span_copies.h), the most recent kept: a reader going on in order
// decodes each once.
constexpr size_t kCopiesKept = 4;

struct Magic {
  const char* name;
  std::string bytes;
};
const Magic kMagics[] = {{"gzip", "\x1F\x8B"},
                         {"bzip2", "BZh"},
                         {"xz", std::string("\xFD"
                                            "7zXZ\0",
                                            6)},
                         {"zstd", "\x28\xB5\x2F\xFD"}};

class PlainBytes : public ArchiveBytes {
 public:
  explicit PlainBytes(int fd) : fd_(fd) {}
  ~PlainBytes() override { ::close(fd_); }
  int64_t size() const override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : 0;
  }
  int64_t read(uint8_t* buf, int64_t count, int64_t pos) override {
    int64_t got = 0;
    while (got < count) {
      ssize_t n = ::pread(fd_, buf + got, size_t(count - got), off_t(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return got ? got : -1;
      if (n == 0) break;
      got += n;
    }
    return got;
  }

 private:
  int fd_;
};

// How a run of the decoder from a point came to stop.
struct Run {
  enum class End { stopped, ended, cut, damaged, unreadable } end = End::stopped;
  int64_t in = 0, out = 0;  // where it stopped in the file and in the stream
  int64_t unit_out = 0;     // where the unit it stopped in began in the stream
  // Where its last two points, or its unit, began: the bytes before the last are good, unless
  // the damage showed at the next block's start, when it may have begun in the block before.
  int64_t good_out = 0, before_good_out = 0;
  std::string why;
  bool check_failed = false;
};

class CompressedBytes : public ArchiveBytes {
 public:
  CompressedBytes(int fd, std::string compression, const std::string& path, const ArchiveOptions& options)
      : fd_(fd), compression_(std::move(compression)) {
    if (!archive_key(fd_, key_)) {
      ::close(fd_);
      throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    file_size_ = key_.size;
    cache_ = options.cache ? cache_file(path) : "";
    if (cache_.empty() || !load()) {
      uint64_t hash = 0;
      if (!cache_.empty() && !content_hash(fd_, key_.size, hash)) cache_.clear();
      first_pass(options.progress);
      index_.content_hash = hash;
      if (!cache_.empty()) save();
    }
    keeping_ = !cache_.empty();
  }
  ~CompressedBytes() override {
    ::close(fd_);
    if (copies_fd_ >= 0) ::close(copies_fd_);
  }

  int64_t size() const override { return index_.size; }
  std::string compression() const override { return compression_; }
  std::string damage() const override { return index_.damage; }

  void keep_reads() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (keeping_ && kept_new_) save();
    keeping_ = false;
  }

  Served served() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return served_;
  }

  int64_t read(uint8_t* buf, int64_t count, int64_t pos) override {
    std::lock_guard<std::mutex> hold(lock_);
    count = std::clamp<int64_t>(index_.size - pos, 0, count);
    ++served_.reads;
    if (const char* kept = kept_at(pos, count)) {
      std::memcpy(buf, kept, size_t(count));
      ++served_.from_kept;
      return count;
    }
    int64_t got = 0;
    while (got < count) {
      const std::string* chunk = chunk_at((pos + got) / kChunk);
      if (!chunk) return got ? got : -1;
      int64_t from = (pos + got) % kChunk;
      int64_t n = std::min<int64_t>(count - got, int64_t(chunk->size()) - from);
      if (n <= 0) break;
      std::memcpy(buf + got, chunk->data() + from, size_t(n));
      got += n;
    }
    if (got == count) remember(pos, buf, count);
    return got;
  }

 private:
  static std::string cache_file(const std::string& path) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) return "";
    std::string dir = seek_point_cache_dir();
    std::filesystem::create_directories(dir, error);
    return error ? "" : seek_index_file(dir, real.string());
  }

  // The index in the cache, when it is of this file as it is now: its key first, then the hash
  // of all its bytes, which also vouches for the kept ones.
  bool load() {
    std::ifstream in(cache_, std::ios::binary);
    if (!in) return false;
    std::stringstream bytes;
    bytes << in.rdbuf();
    SeekIndex index;
    uint64_t hash = 0;
    if (!decode_seek_index(bytes.str(), key_, index) || index.compression != compression_ ||
        !content_hash(fd_, key_.size, hash) || hash != index.content_hash)
      return false;
    if (!index.copies.empty() && !open_copies(index.copies.back())) return false;
    index_ = std::move(index);
    for (const auto& [at, kept] : index_.kept) kept_cost_ += kept_cost(int64_t(kept.size()));
    return true;
  }

  // The file of copies, when it holds as far as last: one gone or cut short makes the index
  // not whole, to be taken anew.
  bool open_copies(const SpanCopy& last) {
    int fd = ::open(span_copies_file(cache_).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= last.at + last.length) {
      copies_fd_ = fd;
      return true;
    }
    if (fd >= 0) ::close(fd);
    return false;
  }

  // The kept bytes at pos when they hold all count of a read there, else null.
  const char* kept_at(int64_t pos, int64_t count) const {
    auto after = index_.kept.upper_bound(pos);
    if (count == 0 || after == index_.kept.begin()) return nullptr;
    const auto& [at, bytes] = *std::prev(after);
    return pos + count <= at + int64_t(bytes.size()) ? bytes.data() + (pos - at) : nullptr;
  }

  // A small read's bytes kept for the next open while there is room, joined with the kept bytes
  // they overlap or touch: readers side by side read the same header in reads of other sizes,
  // and the next open serves a read only from kept bytes that hold all of it.
  void remember(int64_t pos, const uint8_t* bytes, int64_t count) {
    if (!keeping_ || count == 0 || count > kKeptRead) return;
    auto first = index_.kept.upper_bound(pos);
    if (first != index_.kept.begin() && std::prev(first)->first + int64_t(std::prev(first)->second.size()) >= pos)
      --first;
    int64_t start = pos, end = pos + count, freed = 0;
    auto last = first;
    for (; last != index_.kept.end() && last->first <= end; ++last) {
      start = std::min(start, last->first);
      end = std::max(end, last->first + int64_t(last->second.size()));
      freed += kept_cost(int64_t(last->second.size()));
    }
    if (kept_cost_ - freed + kept_cost(end - start) > kKeptMost) return;
    // Taken on from the run it begins with: reads in order grow one run, copying each byte once.
    bool grown = first != last && first->first == start;
    std::string joined = grown ? std::move(first->second) : std::string();
    joined.resize(size_t(end - start));
    for (auto k = grown ? std::next(first) : first; k != last; ++k)
      joined.replace(size_t(k->first - start), k->second.size(), k->second);
    joined.replace(size_t(pos - start), size_t(count), reinterpret_cast<const char*>(bytes), size_t(count));
    index_.kept.emplace_hint(index_.kept.erase(first, last), start, std::move(joined));
    kept_cost_ += kept_cost(end - start) - freed;
    kept_new_ = true;
  }

  // A file with no name yet in the directory of path, so that a first pass cut short (a Ctrl-C
  // in it) leaves none of its copies behind; -1 when there can be none.
  static int unnamed_file_beside(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }

  // The unnamed file at fd named path, put there whole in one step: linked under a name of its
  // own beside it first, as a link cannot take the place of a file that is there.
  static bool name_file(int fd, const std::string& path) {
    std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(fd);
    std::string open_file = "/proc/self/fd/" + std::to_string(fd);
    ::unlink(temp.c_str());
    if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    if (::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
  }

  // Written beside its place and moved there whole, so that a reader never finds half of it.
  void save() const {
    std::string temp = cache_ + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    std::string bytes = encode_seek_index(key_, index_);
    bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), cache_.c_str()) != 0) ::unlink(temp.c_str());
  }

  // The whole file decoded once, keeping a point at the start of every unit and, inside one, at
  // the first place a span or more after the last; where the stream is damaged or cut it ends at the last byte
  // known good: where decoding failed, or, when only a unit's checksum failed, where that unit
  // began.
  void first_pass(const std::function<void(int64_t, int64_t)>& progress) {
    index_ = SeekIndex{};
    index_.compression = compression_;
    index_.points.push_back(SeekPoint{});
    std::unique_ptr<Cursor> cursor = cursor_at(index_.points.front());
    bool copying = !cache_.empty() && !cursor->decoder->points_inside_units();
    int copies_fd = copying ? unnamed_file_beside(cache_) : -1;
    std::unique_ptr<SpanCopier> copier(copies_fd >= 0 ? new SpanCopier(copies_fd) : nullptr);
    int64_t next_report = 0;
    auto take = [&](int64_t out, const uint8_t* bytes, size_t size, int64_t in) {
      if (copier) copier->give(out, bytes, size);
      if (progress && in >= next_report) {
        progress(in, file_size_);
        next_report = in + (4 << 20);
      }
      return true;
    };
    auto at_point = [&](SeekPoint& p, StreamDecoder& d) {
      if (copier && !p.inside) copier->unit_starts(p.out);
      if (p.inside && p.out - index_.points.back().out < kSpan) return;
      if (p.inside) d.mark(p);
      index_.points.push_back(std::move(p));
    };
    Run run = decode(*cursor, take, at_point);
    index_.size = run.check_failed ? run.unit_out : run.out;
    if (copier) {
      index_.copies = copier->finish(index_.size);
      copier.reset();
      if (!index_.copies.empty() && name_file(copies_fd, span_copies_file(cache_))) copies_fd_ = copies_fd;
      else {
        index_.copies.clear();
        ::close(copies_fd);
      }
    }
    if (progress) progress(file_size_, file_size_);
    std::string kind = "its " + compression_ + " stream";
    if (run.end == Run::End::cut)
      index_.damage = kind + " is cut short: the file ends inside it, at byte " + std::to_string(file_size_);
    else if (run.end == Run::End::damaged)
      index_.damage = kind + " is damaged near byte " + std::to_string(run.in) + " of the file (" + run.why + ")";
    else if (run.end == Run::End::unreadable)
      index_.damage = "its byte " + std::to_string(run.in) + " cannot be read: " + std::strerror(errno);
    // Points past the good bytes would only lead to bytes never served.
    while (index_.points.size() > 1 && index_.points.back().out > index_.size) index_.points.pop_back();
  }

  // A decoder at work and where it stands, so that a read further on goes on from there instead
  // of from a point: a reader going through the archive in order decodes it once.
  struct Cursor {
    std::unique_ptr<StreamDecoder> decoder;
    std::string input = std::string(kInput, '\0'), output = std::string(kOutput, '\0');
    int64_t buffer_at = 0;  // the file's byte at input[0]
    size_t in_at = 0, in_left = 0;
    bool at_end = false, unit_ended = false;
    Run run;
    std::string building;      // the chunk being assembled, when decoded from its start
    int64_t building_at = -1;  // its number
  };

  // A cursor at p; its run says unreadable when it cannot start there.
  std::unique_ptr<Cursor> cursor_at(const SeekPoint& p) {
    auto c = std::make_unique<Cursor>();
    c->decoder = make_decoder(compression_);
    c->buffer_at = p.in;
    c->run.out = c->run.unit_out = c->run.good_out = c->run.before_good_out = p.out;
    uint8_t before = 0;
    if (p.inside && p.bits && ::pread(fd_, &before, 1, p.in - 1) != 1) unreadable(c->run, p.in - 1);
    else if (!c->decoder->start(p, before)) unreadable(c->run, p.in);
    return c;
  }

  // Decodes on from where c stands: take(out, bytes, size, in) gets each run of output, and
  // stops the decoding, c ready to go on, when it returns false; at_point(point, decoder) is
  // offered each place a point can be taken, its in and out set, and inside set for one within a
  // unit (mark() gives the rest).
  template <typename Take, typename AtPoint>
  Run decode(Cursor& c, Take&& take, AtPoint&& at_point) {
    Run& run = c.run;
    if (run.end != Run::End::stopped) return run;
    for (;;) {
      if (c.in_left == 0 && !c.at_end) {
        c.buffer_at += int64_t(c.in_at);
        ssize_t got = ::pread(fd_, c.input.data(), c.input.size(), c.buffer_at);
        if (got < 0) return unreadable(run, c.buffer_at);
        c.in_at = 0;
        c.in_left = size_t(got);
        c.at_end = got == 0;
      }
      const uint8_t* in = reinterpret_cast<const uint8_t*>(c.input.data()) + c.in_at;
      uint8_t* out = reinterpret_cast<uint8_t*>(c.output.data());
      size_t room = c.output.size();
      StreamDecoder::Step step = c.decoder->step(in, c.in_left, out, room);
      c.in_at = size_t(in - reinterpret_cast<const uint8_t*>(c.input.data()));
      size_t gave = c.output.size() - room;
      run.in = c.buffer_at + int64_t(c.in_at);
      bool more = !gave || take(run.out, reinterpret_cast<const uint8_t*>(c.output.data()), gave, run.in);
      run.out += int64_t(gave);
      if (step == StreamDecoder::Step::damaged) {
        run.end = Run::End::damaged;
        run.why = c.decoder->why();
        run.check_failed = c.decoder->check_failed();
        if (c.decoder->gives_damaged_blocks()) run.out = run.out == run.good_out ? run.before_good_out : run.good_out;
        return run;
      }
      if (step == StreamDecoder::Step::point) {
        SeekPoint here;
        here.in = run.in, here.out = run.out, here.inside = true;
        run.before_good_out = run.good_out;
        run.good_out = run.out;
        at_point(here, *c.decoder);
      } else if (step == StreamDecoder::Step::unit_end) {
        int64_t next = next_unit(run.in);
        if (next < 0) {
          run.end = Run::End::ended;
          return run;
        }
        SeekPoint unit;
        unit.in = next, unit.out = run.out;
        if (!c.decoder->start(unit, 0)) return unreadable(run, next);
        run.unit_out = run.good_out = run.before_good_out = run.out;
        at_point(unit, *c.decoder);
        c.buffer_at = next;
        c.in_at = c.in_left = 0;
        c.at_end = false;
      } else if (gave == 0 && c.in_left == 0 && c.at_end) {
        run.end = Run::End::cut;
        return run;
      }
      if (!more) return run;
    }
  }

  static Run& unreadable(Run& run, int64_t at) {
    run.end = Run::End::unreadable;
    run.in = at;
    return run;
  }

  // Where the unit after one ending before byte at begins, past the zeros that pad it (an xz
  // stream's padding, or a block device's); -1 when no unit of this kind follows: the file ends,
  // or holds something else, which the decoders' own tools leave aside too.
  int64_t next_unit(int64_t at) {
    const std::string& magic = std::find_if(std::begin(kMagics), std::end(kMagics), [&](const Magic& m) {
                                 return m.name == compression_;
                               })->bytes;
    char block[4096];
    for (;;) {
      ssize_t got = ::pread(fd_, block, sizeof block, at);
      if (got <= 0) return -1;
      const char* first = std::find_if(block, block + got, [](char c) { return c != 0; });
      at += first - block;
      if (first == block + got) continue;
      std::string head(magic.size(), '\0');
      if (::pread(fd_, head.data(), head.size(), at) != ssize_t(head.size()) || head != magic) return -1;
      return at;
    }
  }

  // The decoded chunk n: one kept, or decoded now by the cursor nearest before it, or from the
  // point before it; null when the file can no longer be decoded to it.
  const std::string* chunk_at(int64_t n) {
    if (auto kept = chunks_.find(n); kept != chunks_.end()) {
      recent_.splice(recent_.begin(), recent_, kept->second.second);
      return &kept->second.first;
    }
    int64_t start = n * kChunk, end = std::min(start + kChunk, index_.size);
    // As much of the chunk as copies hold; the rest decoded from the point where they end (the
    // next unit's start), or the whole of it from the point before it when there is none.
    std::string copied;
    for (const SpanCopy* copy;
         int64_t(copied.size()) < end - start && (copy = copy_at(start + int64_t(copied.size())));) {
      const std::string* span = decoded_copy(*copy);
      if (!span) break;
      int64_t from = start + int64_t(copied.size()), to = std::min(end, copy->out + copy->size);
      copied.append(*span, size_t(from - copy->out), size_t(to - from));
    }
    int64_t from = start + int64_t(copied.size());
    if (from == end) {
      keep(n, std::move(copied));
      return &chunks_.find(n)->second.first;
    }
    if (from > start && index_.before(from).out != from) copied.clear(), from = start;
    const SeekPoint& p = index_.before(from);
    auto best = cursors_.end();
    for (auto c = cursors_.begin(); c != cursors_.end() && from == start; ++c) {
      const Run& run = (*c)->run;
      bool on_its_way = run.end == Run::End::stopped && (run.out <= start || (*c)->building_at == n);
      if (on_its_way && run.out >= p.out && (best == cursors_.end() || run.out > (*best)->run.out)) best = c;
    }
    if (best == cursors_.end()) {
      if (cursors_.size() == kCursors) cursors_.pop_back();
      cursors_.push_front(cursor_at(p));
      if (from > start) cursors_.front()->building = std::move(copied), cursors_.front()->building_at = n;
    } else cursors_.splice(cursors_.begin(), cursors_, best);
    Cursor& c = *cursors_.front();
    bool made = false;
    auto take = [&](int64_t out, const uint8_t* bytes, size_t size, int64_t) {
      served_.decoded += int64_t(size);
      for (size_t i = 0; i < size;) {
        int64_t at = out + int64_t(i);
        if (at >= index_.size) return false;
        int64_t k = at / kChunk, k_end = std::min((k + 1) * kChunk, index_.size);
        if (at == k * kChunk) c.building.clear(), c.building_at = k;
        size_t len = size_t(std::min<int64_t>(int64_t(size - i), k_end - at));
        if (c.building_at == k) c.building.append(reinterpret_cast<const char*>(bytes) + i, len);
        i += len;
        if (c.building_at == k && at + int64_t(len) == k_end) {
          keep(k, std::move(c.building));
          c.building.clear();
          c.building_at = -1;
          made = made || k == n;
        }
      }
      return !made;
    };
    decode(c, take, [](SeekPoint&, StreamDecoder&) {});
    auto found = chunks_.find(n);
    return found == chunks_.end() || int64_t(found->second.first.size()) != end - start ? nullptr
                                                                                        : &found->second.first;
  }

  // The copy holding the byte at pos, or null.
  const SpanCopy* copy_at(int64_t pos) const {
    auto after = std::upper_bound(index_.copies.begin(), index_.copies.end(), pos,
                                  [](int64_t at, const SpanCopy& c) { return at < c.out; });
    if (after == index_.copies.begin() || pos >= std::prev(after)->out + std::prev(after)->size) return nullptr;
    return &*std::prev(after);
  }

  // The bytes of copy c, decoded now or of late; null, and c no longer used, when the file of
  // copies does not hold what was copied.
  const std::string* decoded_copy(const SpanCopy& c) {
    auto recent = std::find_if(copies_decoded_.begin(), copies_decoded_.end(),
                               [&](const auto& d) { return d.first == c.out; });
    if (recent != copies_decoded_.end()) {
      copies_decoded_.splice(copies_decoded_.begin(), copies_decoded_, recent);
      return &copies_decoded_.front().second;
    }
    std::string bytes;
    if (!read_span_copy(copies_fd_, c, bytes)) {
      index_.copies.erase(index_.copies.begin() + (&c - index_.copies.data()));
      return nullptr;
    }
    served_.from_copies += c.size;
    if (copies_decoded_.size() == kCopiesKept) copies_decoded_.pop_back();
    copies_decoded_.emplace_front(c.out, std::move(bytes));
    return &copies_decoded_.front().second;
  }

  void keep(int64_t n, std::string bytes) {
    if (chunks_.count(n)) return;
    recent_.push_front(n);
    chunks_.emplace(n, std::make_pair(std::move(bytes), recent_.begin()));
    if (chunks_.size() > kChunksKept) {
      chunks_.erase(recent_.back());
      recent_.pop_back();
    }
  }

  int fd_;
  std::string compression_;
  ArchiveKey key_;
  int64_t file_size_ = 0;
  std::string cache_;  // the index's file in the cache, "" when it is not kept
  SeekIndex index_;
  // Small reads are kept in index_ from the open until keep_reads; kept_cost_ counts them all
  // as the cache's file does.
  bool keeping_ = false, kept_new_ = false;
  int64_t kept_cost_ = 0;
  Served served_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Cursor>> cursors_;                 // the most recently used first
  int copies_fd_ = -1;                                         // the file of index_.copies
  std::list<std::pair<int64_t, std::string>> copies_decoded_;  // by their copy's out, the most recent first
  std::list<int64_t> recent_;                                  // the chunks kept, the most recently read first
  std::unordered_map<int64_t, std::pair<std::string, std::list<int64_t>::iterator>> chunks_;
};

// The compressed archives this process has opened, by path, with what they were opened as: one
// changed since is opened anew.
struct Opened {
  dev_t dev;
  ino_t ino;
  int64_t size, mtime_ns;
  std::shared_ptr<ArchiveBytes> bytes;
};
std::mutex opened_lock;
std::map<std::string, Opened> opened;

}  // namespace

int64_t ReadAhead::read(uint8_t* buf, int64_t count, int64_t pos) {
  if (decoded_) return bytes_->read(buf, count, pos);
  std::lock_guard<std::mutex> hold(lock_);
  bool inside = pos >= window_at_ && pos + count <= window_at_ + int64_t(window_.size());
  if (!inside && count < kWindow && pos >= next_ && pos - next_ <= kNear) {
    window_.resize(size_t(kWindow));
    int64_t got = bytes_->read(window_.data(), kWindow, pos);
    window_.resize(size_t(std::max<int64_t>(got, 0)));
    window_at_ = pos;
    if (got < 0) return -1;
    inside = true;  // as far as there are bytes: a window cut short is where they end
  }
  if (!inside) {
    int64_t got = bytes_->read(buf, count, pos);
    next_ = pos + std::max<int64_t>(got, 0);
    return got;
  }
  int64_t n = std::clamp<int64_t>(window_at_ + int64_t(window_.size()) - pos, 0, count);
  if (n > 0) std::memcpy(buf, window_.data() + (pos - window_at_), size_t(n));
  next_ = pos + n;
  return n;
}

void ReadAhead::drop() {
  std::lock_guard<std::mutex> hold(lock_);
  window_.clear();
  window_at_ = next_ = 0;
}

std::string compression_of(const uint8_t* first, size_t size) {
  for (const Magic& m : kMagics)
    if (size >= m.bytes.size() && std::memcmp(first, m.bytes.data(), m.bytes.size()) == 0) return m.name;
  return "";
}

std::string seek_point_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/arcvol";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : ".") + "/.cache/arcvol";
}

std::shared_ptr<ArchiveBytes> open_archive(const std::string& path, const ArchiveOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  uint8_t first[8];
  ssize_t got = ::pread(fd, first, sizeof first, 0);
  std::string compression = got > 0 ? compression_of(first, size_t(got)) : "";
  struct stat st {};
  if (compression.empty() || ::fstat(fd, &st) != 0) return std::make_shared<PlainBytes>(fd);
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::lock_guard<std::mutex> hold(opened_lock);
  auto known = opened.find(path);
  if (known != opened.end() && known->second.dev == st.st_dev && known->second.ino == st.st_ino &&
      known->second.size == st.st_size && known->second.mtime_ns == mtime_ns) {
    ::close(fd);
    return known->second.bytes;
  }
  auto bytes = std::make_shared<CompressedBytes>(fd, compression, path, options);
  opened[path] = Opened{st.st_dev, st.st_ino, int64_t(st.st_size), mtime_ns, bytes};
  return bytes;
}

}  // namespace sim
