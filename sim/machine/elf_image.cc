/*
 * Loads a 32-bit i386 executable from disk and answers lookups over its symbols. Program headers
 * are walked before section headers, because the kernel-call sites are checked against the bytes
 * of the segments already gathered. Headers and table entries are copied out by one bounds-checked
 * helper, so a truncated file ends in an exception instead of a read past the buffer. Symbols sit
 * in a vector in file order, which the search by name walks; a map from address to vector index
 * serves the search by address.
 */
#include "elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

template <typename T>
T at(const std::vector<uint8_t>& file, size_t offset, const std::string& path) {
  // Testing offset first keeps the subtraction from wrapping: in a 100-byte file, offset 104 would
  // otherwise leave a huge remainder and pass.
  if (offset > file.size() || file.size() - offset < sizeof(T)) throw std::runtime_error(path + ": truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// The bytes of the loaded image at [addr, addr + size) in an executable segment, else null.
const uint8_t* code_at(const std::vector<Segment>& segments, uint32_t addr, uint32_t size) {
  for (const Segment& s : segments) {
    if (!s.executable || addr < s.vaddr) continue;
    uint32_t off = addr - s.vaddr;
    // Only bytes present in the file count, not the zero-filled rest up to memsz, so the caller
    // can compare size bytes from the returned pointer.
    if (off <= s.bytes.size() && s.bytes.size() - off >= size) return s.bytes.data() + off;
  }
  return nullptr;
}

std::vector<uint32_t> read_kernel_call_sites(const std::vector<uint8_t>& file, const Elf32_Shdr& table,
                                             const std::vector<Segment>& segments, const std::string& path) {
  if (table.sh_size % 4 != 0) throw std::runtime_error(path + ": .kcall_sites is not a table of 32-bit words");
  std::vector<uint32_t> sites;
  for (uint32_t off = 0; off < table.sh_size; off += 4) {
    uint32_t site = at<uint32_t>(file, size_t(table.sh_offset) + off, path);
    const uint8_t* bytes = code_at(segments, site, sizeof kKernelCallSite);
    if (!bytes || std::memcmp(bytes, kKernelCallSite, sizeof kKernelCallSite) != 0)
      throw std::runtime_error(path + ": the kernel-call site at " + hex(site) +
                               " is not a 5-byte no-op and int $0x50 in code");
    sites.push_back(site);
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

}  // namespace

ElfImage ElfImage::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto eh = at<Elf32_Ehdr>(file, 0, path);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw std::runtime_error(path + ": not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386)
    throw std::runtime_error(path + ": not an ELF32 i386 image");
  if (eh.e_type != ET_EXEC) throw std::runtime_error(path + ": not a static executable");

  ElfImage image;
  image.path_ = path;
  image.entry_ = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = at<Elf32_Phdr>(file, eh.e_phoff + size_t(i) * eh.e_phentsize, path);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // p_filesz may be smaller than p_memsz, as with .bss: 0x100 against 0x300 stores 0x100 bytes
    // and leaves 0x200 to be zero.
    if (ph.p_filesz > ph.p_memsz || ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
      throw std::runtime_error(path + ": segment outside the file");
    Segment s;
    s.vaddr = ph.p_vaddr;
    s.memsz = ph.p_memsz;
    s.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    s.writable = ph.p_flags & PF_W;
    s.executable = ph.p_flags & PF_X;
    image.segments_.push_back(std::move(s));
  }

  std::string section_names;
  if (eh.e_shstrndx != SHN_UNDEF && eh.e_shstrndx < eh.e_shnum) {
    auto names = at<Elf32_Shdr>(file, eh.e_shoff + size_t(eh.e_shstrndx) * eh.e_shentsize, path);
    if (names.sh_offset <= file.size()) {
      size_t size = std::min<size_t>(names.sh_size, file.size() - names.sh_offset);
      section_names.assign(reinterpret_cast<const char*>(file.data()) + names.sh_offset, size);
    }
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    auto sh = at<Elf32_Shdr>(file, eh.e_shoff + size_t(i) * eh.e_shentsize, path);
    const char* name = sh.sh_name < section_names.size() ? section_names.c_str() + sh.sh_name : "";
    if (sh.sh_type == SHT_PROGBITS && std::strcmp(name, ".kcall_sites") == 0)
      image.kernel_call_sites_ = read_kernel_call_sites(file, sh, image.segments_, path);
    // Bounds are a condition here, not an error: an image whose .debug_frame lies outside the file
    // loads without one, while a bad .kcall_sites fails the whole read.
    if (sh.sh_type == SHT_PROGBITS && std::strcmp(name, ".debug_frame") == 0 && sh.sh_offset <= file.size() &&
        file.size() - sh.sh_offset >= sh.sh_size)
      image.debug_frame_.assign(file.begin() + sh.sh_offset, file.begin() + sh.sh_offset + sh.sh_size);
    if (sh.sh_type != SHT_SYMTAB) continue;
    auto strtab = at<Elf32_Shdr>(file, eh.e_shoff + size_t(sh.sh_link) * eh.e_shentsize, path);
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = at<Elf32_Sym>(file, sh.sh_offset + off, path);
      int type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      size_t name_at = size_t(strtab.sh_offset) + sym.st_name;
      if (name_at >= file.size()) continue;
      const char* name = reinterpret_cast<const char*>(file.data() + name_at);
      Symbol s{std::string(name, strnlen(name, file.size() - name_at)), sym.st_value, sym.st_size,
               ELF32_ST_BIND(sym.st_info) != STB_LOCAL, type == STT_FUNC};
      if (s.name.empty() || s.name[0] == '$' || s.name[0] == '.') continue;
      // The index is taken before push_back, so it is the place the symbol is about to get; an
      // index stays valid when the vector grows, where a pointer would not.
      image.by_address_.emplace(s.value, image.symbols_.size());
      image.symbols_.push_back(std::move(s));
    }
  }
  return image;
}

const Symbol* ElfImage::find(const std::string& name) const {
  const Symbol* local = nullptr;
  for (const Symbol& s : symbols_) {
    if (s.name != name) continue;
    // A global ends the search at once, whereas a local is only remembered, because a global of
    // the same name may still follow; among locals the first one wins.
    if (s.global) return &s;
    if (!local) local = &s;
  }
  return local;
}

std::string ElfImage::symbolize(uint32_t addr) const {
  // The closest symbol at or below addr that still covers it (or has no size).
  const Symbol* best = nullptr;
  for (auto it = by_address_.upper_bound(addr); it != by_address_.begin();) {
    --it;
    const Symbol& s = symbols_[it->second];
    // A sized symbol must cover addr: with f at 0x1000 and size 0x20, 0x101c gives "f+0x1c" and
    // 0x1020 does not match. A symbol of size 0 is accepted only if it is a function. A miss moves
    // on downwards, so a short symbol inside a longer one does not hide it.
    if (s.size == 0 ? s.function : addr - s.value < s.size) {
      best = &s;
      break;
    }
    // Ends the walk once a rejected symbol starts more than 1 MiB below addr, so an address far
    // from any symbol does not scan the whole map.
    if (addr - s.value > (1u << 20)) break;
  }
  if (!best) return hex(addr);
  return addr == best->value ? best->name : best->name + "+" + hex(addr - best->value);
}

}  // namespace sim
