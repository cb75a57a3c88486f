// An ELF32 i386 executable as the loader sees it: loadable segments, entry and symbols.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct Segment {
  uint32_t vaddr = 0;
  uint32_t memsz = 0;
  std::vector<uint8_t> bytes;  // file contents; the rest up to memsz is zero
  bool writable = false;
  bool executable = false;
};

struct Symbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  bool global = false;
  bool function = false;
};

// A kernel-call site of the library as the image holds it: a 5-byte no-op, then int $0x50. A
// loader may rewrite all 7 bytes into one far call that returns right after them.
inline constexpr uint8_t kKernelCallSite[7] = {0x0F, 0x1F, 0x44, 0x00, 0x00, 0xCD, 0x50};

class ElfImage {
 public:
  // Throws std::runtime_error naming the file and what is wrong with it.
  static ElfImage read(const std::string& path);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // The address of each kernel-call site the image records (its section .kcall_sites), in
  // address order; read() has checked that each holds kKernelCallSite in executable code.
  const std::vector<uint32_t>& kernel_call_sites() const { return kernel_call_sites_; }
  // The section .debug_frame as the file holds it (empty without one): how to unwind a frame.
  const std::vector<uint8_t>& debug_frame() const { return debug_frame_; }

  // A global symbol of that name, else a file-local one; null when there is none.
  const Symbol* find(const std::string& name) const;
  // "function+0x1c" for an address inside a symbol, else the bare hex address.
  std::string symbolize(uint32_t addr) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::vector<uint32_t> kernel_call_sites_;
  std::vector<uint8_t> debug_frame_;
  std::multimap<uint32_t, size_t> by_address_;
};

}  // namespace sim
