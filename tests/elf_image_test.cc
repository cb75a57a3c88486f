// The images' tables of kernel-call sites: every int $0x50 the code holds is a recorded site
// (a loader can patch them all), save the ones a test guest writes by hand to keep the trap in
// use, and a table that points anywhere but at a site is refused.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "guest_support.h"
#include "machine/elf_image.h"

namespace {

// Two parameterised suites test sim::ElfImage::read() and the site list it yields. KernelCallSites
// compares that list with the int instructions llvm-objdump finds in each image; a site is the
// address of a 5-byte no-op, so its int stands five bytes further on. BrokenSiteTable edits a byte
// copy of the kcalls image, writes it to a temporary file and expects read() to throw. The image
// list is built when googletest registers the tests, so the images must exist before the test
// program starts.
struct ImageCase {
  std::string path;
  std::set<std::string> hand_written;  // functions whose int $0x50 are written by hand
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImageCase.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.path; }

// arcvol, the programs, the test guests and the test kernels, as the build left them.
std::vector<ImageCase> every_image() {
  const std::map<std::string, std::set<std::string>> hand_written = {
      {"rpc_bare.elf", {"ping_many", "pong", "serve_pong"}},
      {"escapes.elf", {"unknown_kernel_call", "segments_then_getpid", "flags_then_getpid"}},
      {"hostile.elf", {"fs_then_gate_then_trap", "alloc_pages"}},
  };
  std::vector<ImageCase> out;
  for (const std::string& dir : {sysroot_path("bin"), std::string(GUEST_DIR), std::string(GUEST_DIR) + "/kernel"}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (!e.is_regular_file() || (name != "arcvol" && e.path().extension() != ".elf")) continue;
      auto hw = hand_written.find(name);
      out.push_back({e.path(), hw == hand_written.end() ? std::set<std::string>{} : hw->second});
    }
  }
  std::sort(out.begin(), out.end(), [](const ImageCase& a, const ImageCase& b) { return a.path < b.path; });
  return out;
}

struct Interrupt {
  uint32_t address;
  std::string function;
};

// Every int $0x50 in the image's code as llvm-objdump decodes it, with the function it is in.
std::vector<Interrupt> disassembled_kernel_calls(const std::string& path) {
  FILE* pipe = popen(("llvm-objdump -d --no-show-raw-insn " + path + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run llvm-objdump");
  std::vector<Interrupt> out;
  std::string function;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    unsigned address;
    char name[256], mnemonic[32], operand[64];
    // A label line such as "08049000 <pong>:" fills both fields and names the function for the
    // instructions after it. On "8049005: int $80" the match stops at the colon with one field, so
    // the second pattern gets its turn. An int $0x80 prints as $128 and is passed over.
    if (sscanf(line, "%x <%255[^>]>:", &address, name) == 2) function = name;
    else if (sscanf(line, " %x: %31s %63s", &address, mnemonic, operand) == 3 && std::string(mnemonic) == "int" &&
             std::string(operand) == "$80")  // llvm-objdump prints the vector in decimal
      out.push_back({address, function});
  }
  // popen succeeds once the shell starts, so a missing llvm-objdump shows only here, as a nonzero
  // exit status.
  if (pclose(pipe) != 0) throw std::runtime_error("llvm-objdump failed on " + path);
  return out;
}

class KernelCallSites : public testing::TestWithParam<ImageCase> {};

TEST_P(KernelCallSites, EveryIntOfTheCodeIsARecordedSiteSaveTheHandWrittenOnes) {
  const ImageCase& c = GetParam();
  sim::ElfImage image = sim::ElfImage::read(c.path);
  const std::vector<uint32_t>& sites = image.kernel_call_sites();
  // Each int found erases its site from this set, so what is left at the end was recorded without
  // an int. As a set drops duplicates, a smaller size than the vector's reveals a repeated site.
  std::set<uint32_t> unmatched(sites.begin(), sites.end());
  EXPECT_EQ(unmatched.size(), sites.size()) << "a site recorded twice";
  std::set<std::string> hand_written_seen;
  for (const Interrupt& i : disassembled_kernel_calls(c.path)) {
    if (c.hand_written.count(i.function)) {
      hand_written_seen.insert(i.function);
      EXPECT_FALSE(unmatched.count(i.address - 5)) << "a hand-written int at " << std::hex << i.address;
      continue;
    }
    // erase returns how many elements it removed: an int at 0x8049005 must remove site 0x8049000,
    // and 0 means it was never recorded.
    EXPECT_EQ(unmatched.erase(i.address - 5), 1u)
        << "int $0x50 at 0x" << std::hex << i.address << " in " << i.function << " is not a recorded site";
  }
  // The streamed message is evaluated only on failure, so begin() is not dereferenced when the set
  // is empty.
  EXPECT_TRUE(unmatched.empty()) << "a recorded site the disassembly does not show as an int, e.g. 0x" << std::hex
                                 << *unmatched.begin();
  EXPECT_EQ(hand_written_seen, c.hand_written);
}

// googletest wants unique names of letters, digits and underscores. The kernel_ prefix keeps a
// test kernel apart from a guest with the same stem.
INSTANTIATE_TEST_SUITE_P(RealImages, KernelCallSites, testing::ValuesIn(every_image()), [](const auto& info) {
  std::string name = std::filesystem::path(info.param.path).stem();
  if (info.param.path.find("/kernel/") != std::string::npos) name = "kernel_" + name;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
  return name;
});

TEST(KernelCallSites, TheLibraryRecordsEveryWrapper) {
  // kcalls keeps every wrapper in its image; each wrapper holds at least one site.
  sim::ElfImage image = sim::ElfImage::read(guest_image("kcalls"));
  for (const char* wrapper : {"create_proc", "yield", "exit", "getpid", "alloc_memory", "put_data", "serial_print",
                              "pthread_create", "rpc_call", "rpc_return", "pthread_exit", "rpc_is_init"}) {
    const sim::Symbol* s = image.find(wrapper);
    ASSERT_NE(s, nullptr) << wrapper;
    // The subtraction is unsigned, so one comparison checks both ends: for a function at 0x1000 of
    // size 0x20, site 0x101f gives 0x1f and is inside, while 0xfff wraps to 0xffffffff and is
    // outside.
    EXPECT_TRUE(std::any_of(image.kernel_call_sites().begin(), image.kernel_call_sites().end(),
                            [&](uint32_t site) { return site - s->value < s->size; }))
        << wrapper << " has no recorded site";
  }
}

// A copy of an image with one thing about its site table made wrong.
struct Corruption {
  // Also part of the test's name and of the temporary file's name, so it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  // table refers to bytes inside file, so an edit must not resize the vector.
  void (*apply)(std::vector<uint8_t>& file, Elf32_Shdr& table, size_t first_site_offset);
  const char* message;  // what read() says
  bool names_site;      // and the address of the table's first word with it
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class BrokenSiteTable : public testing::TestWithParam<Corruption> {};

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reference points into the vector itself: assigning through it edits the image, and the
// offset must lie within the file.
template <typename T>
T& in_file(std::vector<uint8_t>& file, size_t offset) {
  return *reinterpret_cast<T*>(file.data() + offset);
}

TEST_P(BrokenSiteTable, IsRefusedNamingTheSite) {
  const Corruption& c = GetParam();
  std::string source = guest_image("kcalls");
  std::vector<uint8_t> file = file_bytes(source);
  sim::ElfImage good = sim::ElfImage::read(source);
  ASSERT_FALSE(good.kernel_call_sites().empty());

  // The table's section, and the file offset of the site its first word names.
  auto& eh = in_file<Elf32_Ehdr>(file, 0);
  auto section = [&](unsigned i) -> Elf32_Shdr& { return in_file<Elf32_Shdr>(file, eh.e_shoff + i * eh.e_shentsize); };
  const char* names = reinterpret_cast<const char*>(file.data() + section(eh.e_shstrndx).sh_offset);
  // Section 0 is reserved in ELF, so 0 can mean "not found" and the search starts at 1.
  unsigned table = 0;
  for (unsigned i = 1; i < eh.e_shnum; ++i)
    if (std::strcmp(names + section(i).sh_name, ".kcall_sites") == 0) table = i;
  ASSERT_NE(table, 0u);
  uint32_t first = in_file<uint32_t>(file, section(table).sh_offset);
  size_t first_offset = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto& ph = in_file<Elf32_Phdr>(file, eh.e_phoff + i * eh.e_phentsize);
    // Turns an address into a file offset: with a segment at 0x8049000 stored at 0x1000, site
    // 0x8049010 is at 0x1010. An address below the segment wraps to a large number and fails the
    // comparison.
    if (ph.p_type == PT_LOAD && first - ph.p_vaddr < ph.p_filesz) first_offset = ph.p_offset + (first - ph.p_vaddr);
  }
  // Offset 0 holds the ELF header, so no site can be there and 0 means that no segment matched.
  ASSERT_NE(first_offset, 0u);

  c.apply(file, section(table), first_offset);
  std::string path = testing::TempDir() + "/broken_sites_" + c.name + ".elf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before read() opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());

  // Taken after the edit, since read() must name the altered address, not the original one.
  std::ostringstream at;
  at << "0x" << std::hex << in_file<uint32_t>(file, section(table).sh_offset);
  try {
    sim::ElfImage::read(path);
    ADD_FAILURE() << "read() took the broken table";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
    if (c.names_site) EXPECT_NE(what.find(at.str()), std::string::npos) << what;
  }
  std::filesystem::remove(path);
}

// Counted from the site, bytes 0 to 4 are the no-op, 5 is the int opcode and 6 its vector. So site
// + 6 turns int $0x50 into int $0x80, and site + 3 spoils the no-op. The next two cases leave the
// code alone and change the table's first word; the last shortens the section by one byte, so its
// size is no longer a multiple of four.
INSTANTIATE_TEST_SUITE_P(
    EveryWay, BrokenSiteTable,
    testing::Values(Corruption{"other_vector", [](auto& f, auto&, size_t site) { f[site + 6] = 0x80; },
                               "is not a 5-byte no-op", true},
                    Corruption{"no_op_changed", [](auto& f, auto&, size_t site) { f[site + 3] = 0x01; },
                               "is not a 5-byte no-op", true},
                    Corruption{"site_off_by_one",
                               [](auto& f, auto& t, size_t) { in_file<uint32_t>(f, t.sh_offset) += 1; },
                               "is not a 5-byte no-op", true},
                    Corruption{"site_outside_the_code",
                               [](auto& f, auto& t, size_t) { in_file<uint32_t>(f, t.sh_offset) = 0x70000000; },
                               "is not a 5-byte no-op", true},
                    Corruption{"table_not_whole_words", [](auto&, auto& t, size_t) { t.sh_size -= 1; },
                               "not a table of 32-bit words", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
