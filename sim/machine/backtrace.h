// A guest thread's calls at a stop: the frames unwound by its image's .debug_frame, each named
// with its function and source line from the image's line tables.
//
// .debug_frame rather than the frame-pointer chain: it is exact at every instruction, in a
// function's first instruction before it pushed %ebp and in a leaf that never sets one up,
// and it asks nothing of how the code was compiled. Where an address has no entry (code
// written in assembly), the %ebp chain is followed instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"

namespace sim {

struct FrameRegisters {
  uint32_t eip = 0, esp = 0, ebp = 0;
};

// A word of the thread's memory, or nothing where none is mapped.
using ReadWord = std::function<std::optional<uint32_t>(uint32_t address)>;

// The innermost address first (the stop's eip), then each caller's return address, at most
// max_frames of them; it ends where a return address leaves the image's code.
std::vector<uint32_t> unwind(const ElfImage& image, FrameRegisters at, const ReadWord& read, size_t max_frames = 64);

// llvm-symbolizer's answer for each address of the image at path: "function", then
// "file:line:column", a pair for each call inlined there, innermost first. Empty when
// llvm-symbolizer is not there or fails.
std::vector<std::vector<std::string>> symbolized(const std::string& path, const std::vector<uint32_t>& addrs);

// One line per frame, as a sanitizer prints them: "#1 0x00401234 in main /src/prog.c:12:5",
// a call inlined there a line of its own before its caller's. The lines come from
// llvm-symbolizer reading the image at image_path; without it a frame is named by its symbol.
std::vector<std::string> describe_frames(const ElfImage& image, const std::vector<uint32_t>& frames);

}  // namespace sim
