/*
 * Turns a stopped i386 program's registers and stack into a list of code addresses, then into
 * readable lines. unwind() steps from callee to caller, trying the .debug_frame tables first and
 * the stack's top word or the %ebp chain where those fail. Each step needs the esp, ebp and eip
 * that the step before it worked out, so one bad frame ends the walk. describe_frames() then hands
 * the addresses to an llvm-symbolizer child process and falls back on the image's own symbols.
 */
#include "backtrace.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// DWARF's numbers of the i386 registers an unwind needs.
constexpr int kEsp = 4, kEbp = 5, kEip = 8, kColumns = 9;

// A bounds-checked cursor over little-endian DWARF bytes it does not own. Reads past the end give
// zeros instead of failing, so callers that must tell the difference ask left() first.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool left(size_t n) const { return size_t(end - p) >= n; }
  uint8_t byte() { return left(1) ? *p++ : 0; }
  uint32_t word(size_t n = 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  // Seven bits per byte, lowest first, until a byte with its top bit clear: 0x80 0x01 gives 128.
  // Bits from shift 64 up are dropped, but their bytes are still consumed so the cursor stays in
  // step.
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0; left(1); shift += 7) {
      uint8_t b = *p++;
      if (shift < 64) v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      if (!left(1)) return v;
      b = *p++;
      if (shift < 64) v |= int64_t(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 0x40 of the last byte is the sign, spread over all higher bits: 0x7C gives 0x7C | -128,
    // which is -4.
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
};

// Where the caller's registers are at one address: the frame's canonical address (CFA) as a
// register plus an offset, and each saved register's slot as an offset from it.
struct Rules {
  // The defaults describe a function's first instruction, when only the return address has been
  // pushed: the CFA is esp + 4.
  int cfa_reg = kEsp;
  int64_t cfa_offset = 4;
  // Empty means no slot is known. unwind_by_table() then takes ebp as unchanged, but gives up if
  // eip is empty.
  std::optional<int64_t> saved[kColumns];
};

struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = -4;
  // Points into the image's .debug_frame bytes, so it is valid only as long as they are.
  Reader initial{nullptr, nullptr};
};

// Runs call-frame instructions from loc up to the row that holds pc. False on an instruction
// this unwinder does not follow (a DWARF expression): no rules rather than wrong ones.
bool run_rules(Reader r, const Cie& cie, uint32_t loc, uint32_t pc, const Rules& initial, Rules& rules) {
  std::vector<Rules> stack;
  // Columns this unwinder does not track are ignored here, after their operands have been read.
  auto set = [&](uint64_t reg, std::optional<int64_t> slot) {
    if (reg < kColumns) rules.saved[reg] = slot;
  };
  while (r.left(1)) {
    uint8_t op = r.byte();
    uint64_t advance = 0;
    switch (op >> 6) {
      case 1: advance = op & 0x3F; break;
      // The register is in the low six bits and the operand is scaled: 0x85 0x02 with a data_align
      // of -4 puts ebp at CFA - 8.
      case 2: set(op & 0x3F, int64_t(r.uleb()) * cie.data_align); continue;
      // The modulo only keeps the index within the array; set() still discards a register out of
      // range.
      case 3: set(op & 0x3F, initial.saved[(op & 0x3F) % kColumns]); continue;
      default: break;
    }
    // Of the opcodes with high bits set, only the short advance gets here. It maps to 0xFF, which
    // no opcode below 0x40 can equal, and goes on to the row check below the switch.
    switch (op >> 6 ? 0xFF : op) {
      case 0xFF: break;
      case 0x00: continue;                    // nop
      case 0x01: loc = r.word(); continue;    // set_loc
      case 0x02: advance = r.byte(); break;   // advance_loc1
      case 0x03: advance = r.word(2); break;  // advance_loc2
      case 0x04: advance = r.word(); break;   // advance_loc4
      case 0x05: {                            // offset_extended
        uint64_t reg = r.uleb();
        set(reg, int64_t(r.uleb()) * cie.data_align);
        continue;
      }
      case 0x06: {  // restore_extended
        uint64_t reg = r.uleb();
        set(reg, reg < kColumns ? initial.saved[reg] : std::nullopt);
        continue;
      }
      case 0x07:                                         // undefined
      case 0x08: set(r.uleb(), std::nullopt); continue;  // same_value
      case 0x09: r.uleb(), r.uleb(); continue;           // register: none this unwinder reads
      case 0x0A: stack.push_back(rules); continue;       // remember_state
      case 0x0B:                                         // restore_state
        if (stack.empty()) return false;
        // The whole rule set comes back, the CFA's register and offset included.
        rules = stack.back();
        stack.pop_back();
        continue;
      case 0x0C:  // def_cfa
        rules.cfa_reg = int(r.uleb());
        rules.cfa_offset = int64_t(r.uleb());
        continue;
      case 0x0D: rules.cfa_reg = int(r.uleb()); continue;         // def_cfa_register
      case 0x0E: rules.cfa_offset = int64_t(r.uleb()); continue;  // def_cfa_offset
      case 0x11: {                                                // offset_extended_sf
        uint64_t reg = r.uleb();
        set(reg, r.sleb() * cie.data_align);
        continue;
      }
      case 0x12:  // def_cfa_sf
        rules.cfa_reg = int(r.uleb());
        rules.cfa_offset = r.sleb() * cie.data_align;
        continue;
      case 0x13: rules.cfa_offset = r.sleb() * cie.data_align; continue;  // def_cfa_offset_sf
      default: return false;
    }
    // A row holds until the next one begins, so stop before entering a row past pc: from 0x1000,
    // an advance of 3 ends the run for pc 0x1002. The 64-bit sum keeps the comparison from
    // wrapping.
    if (uint64_t(loc) + advance * cie.code_align > pc) return true;
    loc += uint32_t(advance * cie.code_align);
  }
  return true;
}

std::optional<Cie> read_cie(const std::vector<uint8_t>& frame, uint32_t offset) {
  Reader r{frame.data() + offset, frame.data() + frame.size()};
  if (!r.left(8)) return std::nullopt;
  uint32_t length = r.word();
  // A length of 0xFFFFFFFF introduces 64-bit DWARF, which is not read here. The second 0xFFFFFFFF
  // is the id that tells a CIE from an FDE.
  if (length == 0xFFFFFFFF || !r.left(length) || r.word() != 0xFFFFFFFF) return std::nullopt;
  Reader body{r.p, r.p + length - 4};
  uint8_t version = body.byte();
  const char* augmentation = reinterpret_cast<const char*>(body.p);
  size_t n = strnlen(augmentation, size_t(body.end - body.p));
  if (n != 0) return std::nullopt;  // no augmentation is known here
  body.p += 1;
  if (version >= 4) body.p += 2;  // address and segment-selector sizes
  Cie cie;
  cie.code_align = body.uleb();
  cie.data_align = body.sleb();
  if (version == 1) body.byte();
  else body.uleb();  // the return-address column: eip in every i386 image
  // What is left after the header fields is the CIE's instruction stream.
  cie.initial = body;
  return cie;
}

// The caller's registers by the .debug_frame entry covering pc; nothing where none does.
std::optional<FrameRegisters> unwind_by_table(const ElfImage& image, uint32_t pc, FrameRegisters at,
                                              const ReadWord& read) {
  const std::vector<uint8_t>& frame = image.debug_frame();
  Reader r{frame.data(), frame.data() + frame.size()};
  while (r.left(4)) {
    const uint8_t* entry = r.p;
    uint32_t length = r.word();
    if (length == 0xFFFFFFFF || length < 12 || !r.left(length)) return std::nullopt;
    Reader body{r.p, r.p + length};
    // Step over the entry now, so that every continue below lands on the next one.
    r.p += length;
    uint32_t cie_at = body.word();
    if (cie_at == 0xFFFFFFFF) continue;
    uint32_t begin = body.word(), size = body.word();
    // One unsigned comparison checks both ends: a pc below begin wraps to a huge value and fails
    // too.
    if (pc - begin >= size) continue;
    std::optional<Cie> cie = read_cie(frame, cie_at);
    if (!cie || uint32_t(entry - frame.data()) == cie_at) return std::nullopt;
    Rules initial, rules;
    // UINT32_MAX as pc lets the CIE's instructions run to their end. The result is kept apart from
    // rules because the restore instructions go back to it.
    if (!run_rules(cie->initial, *cie, begin, UINT32_MAX, Rules{}, initial)) return std::nullopt;
    rules = initial;
    if (!run_rules(body, *cie, begin, pc, initial, rules)) return std::nullopt;
    if (rules.cfa_reg != kEsp && rules.cfa_reg != kEbp) return std::nullopt;
    if (!rules.saved[kEip]) return std::nullopt;
    // Offsets are added modulo 2^32, so negative ones work. With esp 0x1000, a CFA offset of 8 and
    // eip's slot at -4, the CFA is 0x1008 and the return address is read from 0x1004.
    uint32_t cfa = (rules.cfa_reg == kEsp ? at.esp : at.ebp) + uint32_t(rules.cfa_offset);
    std::optional<uint32_t> eip = read(cfa + uint32_t(*rules.saved[kEip]));
    std::optional<uint32_t> ebp = rules.saved[kEbp] ? read(cfa + uint32_t(*rules.saved[kEbp])) : at.ebp;
    if (!eip || !ebp) return std::nullopt;
    // The CFA is the caller's esp once the return has popped its address.
    return FrameRegisters{*eip, cfa, *ebp};
  }
  return std::nullopt;
}

bool in_code(const ElfImage& image, uint32_t addr) {
  for (const Segment& s : image.segments())
    if (s.executable && addr - s.vaddr < s.memsz) return true;
  return false;
}

std::string hex8(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%08x", v);
  return s;
}

}  // namespace

// The first element is at.eip itself, whatever max_frames is; the rest are return addresses,
// innermost first.
std::vector<uint32_t> unwind(const ElfImage& image, FrameRegisters at, const ReadWord& read, size_t max_frames) {
  std::vector<uint32_t> frames{at.eip};
  while (frames.size() < max_frames) {
    // A return address's own instruction may be the next function's first: look up the call.
    uint32_t pc = frames.size() == 1 ? at.eip : at.eip - 1;
    std::optional<FrameRegisters> caller = unwind_by_table(image, pc, at, read);
    if (!in_code(image, pc)) {  // a call to nowhere: its return address is on the stack's top
      std::optional<uint32_t> eip = read(at.esp);
      if (eip) caller = FrameRegisters{*eip, at.esp + 4, at.ebp};
    }
    // No entry, or registers from after the pc's instruction (a fault the emulated machine
    // places at the start of its block): the %ebp chain, which clang's i386 code keeps.
    if ((!caller || !in_code(image, caller->eip)) && at.ebp != 0) {
      // The word at ebp is the caller's saved ebp and the one above it the return address, so the
      // caller's esp is ebp + 8.
      std::optional<uint32_t> ebp = read(at.ebp), eip = read(at.ebp + 4);
      if (ebp && eip) caller = FrameRegisters{*eip, at.ebp + 8, *ebp};
    }
    // Callers lie higher on a stack that grows down. Requiring esp to rise keeps a corrupt or
    // circular chain from looping.
    if (!caller || !in_code(image, caller->eip) || caller->esp <= at.esp) break;
    at = *caller;
    frames.push_back(at.eip);
  }
  return frames;
}

// Gives one list of output lines per address, in order, or nothing at all if any stage fails.
std::vector<std::vector<std::string>> symbolized(const std::string& path, const std::vector<uint32_t>& addrs) {
  int to[2], from[2];
  if (pipe(to) != 0) return {};
  if (pipe(from) != 0) {
    close(to[0]), close(to[1]);
    return {};
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    // The child must drop its copy of to[1], or its own standard input would never reach end of
    // file.
    for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
    std::string obj = "--obj=" + path;
    execlp("llvm-symbolizer", "llvm-symbolizer", "--inlines", "--demangle", obj.c_str(), nullptr);
    // _exit skips the stdio flush that would write out buffers copied from the parent; the nonzero
    // status makes the parent discard the output.
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  std::string query;
  for (uint32_t a : addrs) query += hex8(a) + "\n";
  if (child > 0 && write(to[1], query.data(), query.size()) != ssize_t(query.size())) query.clear();
  // End of input lets the symbolizer finish, so this has to come before reading until end of file.
  close(to[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; child > 0 && (n = read(from[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(from[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  std::vector<std::vector<std::string>> answers(1);
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    // A blank line closes an answer; repeated blanks add no empty ones.
    if (!line.empty()) answers.back().push_back(line);
    else if (!answers.back().empty()) answers.emplace_back();
  }
  if (answers.back().empty()) answers.pop_back();
  // Answers are matched to addresses by position, so a differing count makes them all unusable. A
  // failed fork also ends here, with no answers.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answers.size() != addrs.size()) return {};
  return answers;
}

std::vector<std::string> describe_frames(const ElfImage& image, const std::vector<uint32_t>& frames) {
  std::vector<uint32_t> calls;
  // Return addresses are moved back into the call, as in unwind(), so the line named is the call's
  // own.
  for (size_t i = 0; i < frames.size(); ++i) calls.push_back(i == 0 ? frames[i] : frames[i] - 1);
  std::vector<std::vector<std::string>> named = symbolized(image.path(), calls);
  std::vector<std::string> lines;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string head = "#" + std::to_string(lines.size()) + " " + hex8(frames[i]) + " in ";
    const std::vector<std::string>* answer = i < named.size() ? &named[i] : nullptr;
    if (!answer || answer->size() < 2 || (*answer)[0] == "??") {
      lines.push_back(head + image.symbolize(frames[i]));
      continue;
    }
    // Lines come in pairs, function then location, with a pair for each inlined function. Four
    // lines for the first address become #0 and #1 with the same address, so numbers follow the
    // output and not the frame index.
    for (size_t j = 0; j + 1 < answer->size(); j += 2) {
      head = "#" + std::to_string(lines.size()) + " " + hex8(frames[i]) + " in ";
      lines.push_back(head + (*answer)[j] + " " + (*answer)[j + 1]);
    }
  }
  return lines;
}

}  // namespace sim
