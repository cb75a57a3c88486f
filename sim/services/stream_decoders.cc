/*
 * Runs zlib, libzstd, liblzma and libbz2 behind one stepping interface. make_decoder picks the
 * decoder, start readies it for a seek point, and step is then called repeatedly: it lends the
 * caller's buffers to the library, moves the caller's pointers on by what was used and turns the
 * library's return code into a Step. The failure is kept until the next start, so why and
 * check_failed are to be asked after a damaged step. Only the gzip decoder resumes inside a unit;
 * the other three refuse a point whose inside flag is set.
 */
#include "stream_decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

using Step = StreamDecoder::Step;

// A gzip member decoded from its header, or raw deflate from a point inside it: there the
// member's 8-byte trailer (its CRC and length, checked by the first pass) is stepped over at the
// end. Inflate stops at every block's end, where a point can be taken.
class GzipDecoder : public StreamDecoder {
 public:
  GzipDecoder() { inflateInit2(&z_, 31); }
  ~GzipDecoder() override { inflateEnd(&z_); }

  // The order matters: the reset drops the old state and picks the format (31 expects a gzip
  // wrapper, -15 bare deflate), and only then can the leftover bits and the window be loaded.
  bool start(const SeekPoint& p, uint8_t byte_before) override {
    raw_ = p.inside;
    trailer_left_ = 0;
    failure_.clear();
    if (inflateReset2(&z_, raw_ ? -15 : 31) != Z_OK) return false;
    if (!raw_) return true;
    // Deflate fills bytes from the low bit up, so the bits not yet used are the high ones: with
    // p.bits 3 and byte_before 0xB4, the shift by 5 primes inflate with binary 101.
    if (p.bits && inflatePrime(&z_, p.bits, byte_before >> (8 - p.bits)) != Z_OK) return false;
    return p.window.empty() ||
           inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(p.window.data()), uInt(p.window.size())) == Z_OK;
  }

  Step step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    // The trailer may be split over several inputs: if only 3 of its 8 bytes are at hand, 5 stay
    // owed and the next call goes on from there.
    if (trailer_left_) {
      size_t n = std::min(in_left, trailer_left_);
      in += n, in_left -= n, trailer_left_ -= n;
      return trailer_left_ ? Step::more : Step::unit_end;
    }
    z_.next_in = const_cast<Bytef*>(in);
    // zlib counts in 32 bits, so a larger buffer is offered in part; the caller's counts drop only
    // by what was used, and the rest goes in on a later step.
    z_.avail_in = uInt(std::min<size_t>(in_left, UINT32_MAX));
    z_.next_out = out;
    z_.avail_out = uInt(std::min<size_t>(out_left, UINT32_MAX));
    int ret = inflate(&z_, Z_BLOCK);
    size_t took = size_t(z_.next_in - in), gave = size_t(z_.next_out - out);
    in += took, in_left -= took, out += gave, out_left -= gave;
    if (ret == Z_STREAM_END) {
      if (!raw_) return Step::unit_end;
      trailer_left_ = 8;
      // Goes one level deep at most, since trailer_left_ is now set and the call ends in the
      // branch at the top.
      return step(in, in_left, out, out_left);
    }
    // Z_BUF_ERROR only says that no progress was possible with the input or room given, so it
    // counts as more, not as damage.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      failure_ = z_.msg ? z_.msg : "zlib error " + std::to_string(ret);
      return Step::damaged;
    }
    // Past the last block's start no point is taken: what follows it is the trailer.
    if ((z_.data_type & 128) && !(z_.data_type & 64) && ret == Z_OK) return Step::point;
    return Step::more;
  }

  void mark(SeekPoint& p) override {
    p.inside = true;
    // After a stop at a block boundary, the low three bits of data_type count the unused bits in
    // the last byte taken, which start later shifts out of byte_before.
    p.bits = uint8_t(z_.data_type & 7);
    // Deflate reaches back 32 KB at most. Early in a member there is less history, so the window
    // is cut to the size zlib reports.
    p.window.assign(32 << 10, '\0');
    uInt size = uInt(p.window.size());
    inflateGetDictionary(&z_, reinterpret_cast<Bytef*>(p.window.data()), &size);
    p.window.resize(size);
  }

  std::string why() const override { return failure_; }
  // zlib returns the same code for bad data and a failed trailer check, so its message text tells
  // them apart. A raw start never gets these, as its trailer is skipped unread.
  bool check_failed() const override {
    return failure_ == "incorrect data check" || failure_ == "incorrect length check";
  }
  bool gives_damaged_blocks() const override { return true; }
  bool points_inside_units() const override { return true; }

 private:
  z_stream z_{};
  bool raw_ = false;
  size_t trailer_left_ = 0;
  std::string failure_;
};

class ZstdDecoder : public StreamDecoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }

  // Resetting the session drops a half-read frame or an earlier error while keeping the context
  // for reuse.
  bool start(const SeekPoint& p, uint8_t) override {
    error_ = 0;
    return !p.inside && !ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only));
  }

  Step step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    ZSTD_inBuffer i{in, in_left, 0};
    ZSTD_outBuffer o{out, out_left, 0};
    size_t ret = ZSTD_decompressStream(d_, &o, &i);
    in += i.pos, in_left -= i.pos, out += o.pos, out_left -= o.pos;
    if (ZSTD_isError(ret)) {
      error_ = ret;
      return Step::damaged;
    }
    // Zero means the frame is fully decoded and flushed; another value that is no error is just a
    // hint of how much input to bring next.
    return ret == 0 ? Step::unit_end : Step::more;
  }

  void mark(SeekPoint& p) override { p.inside = false; }
  std::string why() const override { return ZSTD_getErrorName(error_); }
  bool check_failed() const override { return ZSTD_getErrorCode(error_) == ZSTD_error_checksum_wrong; }

 private:
  ZSTD_DCtx* d_;
  size_t error_ = 0;
};

class XzDecoder : public StreamDecoder {
 public:
  ~XzDecoder() override { lzma_end(&s_); }

  // liblzma lets an initialised stream be set up again without lzma_end. No flags are passed, so
  // decoding ends with the first xz stream instead of running on into the next, which keeps one
  // stream to a unit.
  bool start(const SeekPoint& p, uint8_t) override {
    error_ = LZMA_OK;
    return !p.inside && lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK;
  }

  Step step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    s_.next_in = in;
    s_.avail_in = in_left;
    s_.next_out = out;
    s_.avail_out = out_left;
    lzma_ret ret = lzma_code(&s_, LZMA_RUN);
    size_t took = size_t(s_.next_in - in), gave = size_t(s_.next_out - out);
    in += took, in_left -= took, out += gave, out_left -= gave;
    if (ret == LZMA_STREAM_END) return Step::unit_end;
    if (ret == LZMA_OK || ret == LZMA_BUF_ERROR) return Step::more;
    error_ = ret;
    return Step::damaged;
  }

  void mark(SeekPoint& p) override { p.inside = false; }
  std::string why() const override {
    return error_ == LZMA_DATA_ERROR      ? "compressed data is corrupt"
           : error_ == LZMA_FORMAT_ERROR  ? "no xz stream"
           : error_ == LZMA_OPTIONS_ERROR ? "unsupported options"
                                          : "liblzma error " + std::to_string(int(error_));
  }
  // liblzma says a failed check and corrupt data alike, and the check comes after its block's
  // bytes were given: any of them may be wrong.
  bool check_failed() const override { return error_ == LZMA_DATA_ERROR; }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_ret error_ = LZMA_OK;
};

class Bzip2Decoder : public StreamDecoder {
 public:
  ~Bzip2Decoder() override {
    if (open_) BZ2_bzDecompressEnd(&b_);
  }

  // libbz2 has no reset, so each start tears down the old state and builds a new one. open_
  // records whether there is state to free, even when the point itself is refused.
  bool start(const SeekPoint& p, uint8_t) override {
    if (open_) BZ2_bzDecompressEnd(&b_);
    b_ = bz_stream{};
    error_ = BZ_OK;
    open_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
    return open_ && !p.inside;
  }

  Step step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) override {
    b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    b_.avail_in = unsigned(std::min<size_t>(in_left, UINT32_MAX));
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = unsigned(std::min<size_t>(out_left, UINT32_MAX));
    int ret = BZ2_bzDecompress(&b_);
    size_t took = size_t(reinterpret_cast<const uint8_t*>(b_.next_in) - in);
    size_t gave = size_t(reinterpret_cast<uint8_t*>(b_.next_out) - out);
    in += took, in_left -= took, out += gave, out_left -= gave;
    if (ret == BZ_STREAM_END) return Step::unit_end;
    if (ret == BZ_OK) return Step::more;
    error_ = ret;
    return Step::damaged;
  }

  void mark(SeekPoint& p) override { p.inside = false; }
  std::string why() const override {
    return error_ == BZ_DATA_ERROR         ? "compressed data is corrupt"
           : error_ == BZ_DATA_ERROR_MAGIC ? "no bzip2 stream"
                                           : "libbz2 error " + std::to_string(error_);
  }
  // A block's check fails only once its bytes have been given.
  bool check_failed() const override { return error_ == BZ_DATA_ERROR; }

 private:
  bz_stream b_{};
  bool open_ = false;
  int error_ = BZ_OK;
};

}  // namespace

std::unique_ptr<StreamDecoder> make_decoder(const std::string& compression) {
  if (compression == "gzip") return std::make_unique<GzipDecoder>();
  if (compression == "zstd") return std::make_unique<ZstdDecoder>();
  if (compression == "xz") return std::make_unique<XzDecoder>();
  if (compression == "bzip2") return std::make_unique<Bzip2Decoder>();
  return nullptr;
}

}  // namespace sim
