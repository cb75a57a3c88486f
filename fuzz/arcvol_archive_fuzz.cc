// Fuzz target: any bytes as an archive, and a short script of "open" and "read" requests.
//   input: u16 script length, the script (9 bytes a step), then the archive
//   a step: kind (even: open, odd: read), then two words a and b
//     open  the member the host's reading of the archive puts at index a (or a name nobody has)
//     read  on the last handle, size a % 70001 (negative when a's top bit is set), position b
// Every read reply must hold exactly the archive's bytes at the member's data offset plus the
// position, zeros where the archive has none.
#include <algorithm>
#include <cstdint>

#include "front/tar_index.h"
#include "fuzz_machine.h"
#include "services/archive_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t script = std::min<size_t>(size - 2, size_t(data[0] | data[1] << 8) % 256);
  // Bytes that begin as a compressed stream does are decoded by the host's reading of them,
  // where the disk the booted machine was reset with serves them as they are: no archive of
  // arcvol's own, which only ever sees the bytes of its disk.
  if (!sim::compression_of(data + 2 + script, size - 2 - script).empty()) return 0;
  std::string path = fuzz::write_archive(data + 2 + script, size - 2 - script);
  sim::Bytes archive(data + 2 + script, data + size);
  std::vector<sim::IndexedHeader> index = sim::index_headers(path);

  fuzz::Harness h(path);
  uint32_t fs = h.mount();
  if (index.empty() != (fs == 0)) fuzz::fail("the mount's handle disagrees with the archive's headers");
  fuzz::Reader r{data + 2, script};
  uint32_t handle = 0;
  int32_t base = 0;
  while (r.left >= 9) {
    uint8_t kind = r.byte();
    uint32_t a = r.word(), b = r.word();
    if (kind % 2 == 0) {
      bool real = !index.empty() && a % 8 != 7;
      std::string name = real ? index[a % index.size()].name : "no such member";
      fuzz::Decoded d = h.open(name, fs);
      if (real != (d.num("error") == 0) || real != (d.ptr("handle") != 0))
        fuzz::fail("open of \"" + name + "\" answered " + std::to_string(d.num("error")));
      if (real) {
        handle = d.ptr("handle");
        base = sim::served_entry(index, name)->pos;
      }
      continue;
    }
    int32_t want = int32_t(a % 70001) * (a >> 31 ? -1 : 1);
    fuzz::Decoded d = h.read(handle, want, int32_t(b));
    if (handle == 0 || want <= 0) {
      if (d.num("count") != 0) fuzz::fail("a read that cannot be served answered bytes");
      continue;
    }
    if (d.num("count") != want) fuzz::fail("a read of a real member answered " + std::to_string(d.num("count")));
    int64_t at = int64_t(base) + int32_t(b);
    sim::Bytes expected(size_t(want), 0);
    if (at >= 0 && at <= INT32_MAX && at < int64_t(archive.size()))
      std::copy_n(archive.begin() + at, std::min<int64_t>(want, int64_t(archive.size()) - at), expected.begin());
    // Compared whole, not byte by byte: the host's compares of a loop here would be traced one
    // call a byte.
    const sim::Bytes& got = d.bytes("data");
    if (got != expected) {
      size_t i = size_t(std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
      fuzz::fail("byte " + std::to_string(i) + " of a read at " + std::to_string(at) + " differs");
    }
  }
  h.finish();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return fuzz::mutate(data, size, max_size, seed);
}
