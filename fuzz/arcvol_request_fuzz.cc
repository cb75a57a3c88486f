// Fuzz target: forged requests to arcvol, each within its message's fixed layout, against a
// small archive written once by GNU tar. Field values are the fuzzer's: lengths, sizes,
// positions, and handles that are real, near real, or anything at all. Only handles arcvol
// handed out may do anything; every other one is refused without being touched.
#include <cstdint>
#include <set>

#include "front/tar_index.h"
#include "fuzz_machine.h"

namespace {

std::string archive;
std::vector<sim::IndexedHeader> index;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = "/tmp/arcvol-fuzz-tree-" + std::to_string(getpid());
  archive = dir + ".tar";
  std::string cmd = "mkdir -p " + dir + "/d && printf 'alpha' > " + dir + "/a && printf 'beta' > " + dir +
                    "/d/b && head -c 3000 /dev/zero > " + dir + "/z && tar --format=gnu -C " + dir + " -cf " + archive +
                    " a d z && rm -rf " + dir;
  if (std::system(cmd.c_str()) != 0) fuzz::fail("cannot write the archive: " + cmd);
  index = sim::index_headers(archive);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Harness h(archive);
  uint32_t fs = h.mount();
  std::set<uint32_t> files;  // handles arcvol gave out
  uint32_t last_file = 0;
  fuzz::Reader r{data, size};
  // A handle field: one arcvol gave out, one near it, or the fuzzer's own value.
  auto handle = [&](uint8_t how, uint32_t raw) -> uint32_t {
    switch (how % 6) {
      case 0: return fs;
      case 1: return last_file;
      case 2: return fs + (raw % 64) - 32;
      case 3: return last_file + (raw % 64) - 32;
      default: return raw;
    }
  };
  while (r.left > 0) {
    uint8_t kind = r.byte() % 3, how = r.byte();
    if (kind == 0) {  // "open": int length, the declared bytes when they are a possible name, ptr
      int32_t length = int32_t(r.word());
      sim::Bytes request(4);
      for (int i = 0; i < 4; ++i) request[size_t(i)] = uint8_t(uint32_t(length) >> (8 * i));
      if (length >= 1 && length <= 100) {
        bool named = how & 0x80;  // one of the archive's names, else the fuzzer's bytes
        std::string name = named ? index[how % index.size()].name : "";
        for (int32_t i = 0; i < length; ++i)
          request.push_back(named ? (size_t(i) < name.size() ? uint8_t(name[size_t(i)]) : 0) : r.byte());
        uint32_t ptr = handle(how, r.word());
        for (int i = 0; i < 4; ++i) request.push_back(uint8_t(ptr >> (8 * i)));
        fuzz::Decoded d = h.open(request);
        bool valid_name = request[request.size() - 5] == 0;
        const char* at = reinterpret_cast<const char*>(request.data() + 4);
        bool in_index = valid_name && sim::served_entry(index, at) != nullptr;
        bool should = ptr == fs && fs != 0 && in_index;
        if (should != (d.num("error") == 0))
          fuzz::fail("open with a forged field answered " + std::to_string(d.num("error")));
        if (d.num("error") == 0) last_file = *files.insert(d.ptr("handle")).first;
        else if (d.ptr("handle") != 0 || d.num("error") != 1) fuzz::fail("a refused open is not 1, null, 0");
      } else {
        fuzz::Decoded d = h.open(request);
        if (d.num("error") != 1 || d.ptr("handle") != 0) fuzz::fail("an open of a length no name has was not refused");
      }
    } else {  // "read": ptr, int size, int pos
      uint32_t ptr = handle(how, r.word());
      int32_t raw = int32_t(r.word()), pos = int32_t(r.word());
      // Sizes above a GiB fail their allocation at once; smaller ones stay small enough to run.
      int32_t want = raw > (1 << 30) || raw < 0 ? raw : raw % 70001;
      fuzz::Decoded d = h.read(ptr, want, pos);
      bool served = files.count(ptr) && want > 0 && want <= (1 << 30);
      if (!served && d.num("count") != 0) fuzz::fail("a read with a forged field answered bytes");
    }
  }
  h.finish();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return fuzz::mutate(data, size, max_size, seed);
}
