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

class ElfImage {
 public:
  // Throws std::runtime_error naming the file and what is wrong with it.
  static ElfImage read(const std::string& path);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  // A global symbol of that name, else a file-local one; null when there is none.
  const Symbol* find(const std::string& name) const;
  // "function+0x1c" for an address inside a symbol, else the bare hex address.
  std::string symbolize(uint32_t addr) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::multimap<uint32_t, size_t> by_address_;
};

}  // namespace sim
