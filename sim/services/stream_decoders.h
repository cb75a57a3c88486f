// One decoder for each compression an archive comes in, behind one face, so that the first pass
// and every later read drive them alike: started at a seek point, fed compressed bytes, and asked
// for decoded ones. A unit is what a decoder decodes from a fresh start to its own end: a gzip
// member, a zstd frame, an xz or bzip2 stream; a file may hold several one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "seek_points.h"

namespace sim {

class StreamDecoder {
 public:
  enum class Step {
    more,      // all input taken or all room filled: give more of what ran out
    point,     // at a place inside the unit where mark() can take a seek point
    unit_end,  // the unit ended with the last byte taken: what follows is another, or none
    damaged,   // the bytes are no stream of this kind: why() says how
  };
  virtual ~StreamDecoder() = default;
  // Ready to decode from p on; byte_before is the compressed byte before p.in, whose low p.bits
  // bits a point inside a gzip member starts with.
  virtual bool start(const SeekPoint& p, uint8_t byte_before) = 0;
  // Decodes from in into out, moving both on past what it took and gave.
  virtual Step step(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) = 0;
  // The bits and window of a point here, after a step that said point.
  virtual void mark(SeekPoint& p) = 0;
  virtual std::string why() const = 0;
  // The damage was found only by the unit's checksum at its end: any of its bytes may be wrong.
  virtual bool check_failed() const = 0;
  // Points come at the end of every block, and a block found damaged may have given bytes of it
  // before: only those before the last point are good, or before the one ahead of it where the
  // damage showed in a block's header. Else a damaged block gives none.
  virtual bool gives_damaged_blocks() const { return false; }
  // Points come inside a unit, not only at its start.
  virtual bool points_inside_units() const { return false; }
};

// The decoder for the compression compression_of names; null for another.
std::unique_ptr<StreamDecoder> make_decoder(const std::string& compression);

}  // namespace sim
