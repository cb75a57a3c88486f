// What a debugger watches on the emulated CPU: every instruction of a process through a code
// hook, and accesses to watched ranges through memory hooks on just those ranges.
#include <algorithm>

#include "emulated_cpu.h"

namespace sim {

void EmulatedProcess::follow(Watcher* w) {
  if (code_hook_) uc_hook_del(uc_, code_hook_);
  code_hook_ = 0;
  follower_ = w;
  if (w) uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0);
}

void EmulatedProcess::on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  if (static_cast<EmulatedProcess*>(user)->follower_->before_instruction(uint32_t(address))) uc_emu_stop(uc);
}

// Code translated before the hook came calls none at its accesses, so it goes.
uintptr_t EmulatedProcess::watch_access(uint32_t begin, uint32_t last, bool reads, bool writes, Watcher& w) {
  int types = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
  uc_hook h = 0;
  uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(&on_access), &w, begin, last);
  drop_translations();
  return h;
}

void EmulatedProcess::drop_watch(uintptr_t watch) {
  uc_hook_del(uc_, watch);
  drop_translations();
}

// Dropped region by region: a flush of the whole cache would have the engine touch all of its
// code buffer (a gigabyte) afresh, a second and more.
void EmulatedProcess::drop_translations() {
  for (const auto& [start, region] : p_.memory().regions())
    if (region.perms & UC_PROT_EXEC) uc_ctl_remove_cache(uc_, start, uint64_t(start) + region.size);
}

void EmulatedProcess::on_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  static_cast<Watcher*>(user)->before_access(uint32_t(address), uint32_t(size), type == UC_MEM_WRITE);
}

// One x87 unit per engine: every thread of the process sees the same one.
bool EmulatedProcess::float_registers(const Thread&, FloatRegisters& f) const {
  for (int i = 0; i < 8; ++i) {
    uint8_t value[16] = {};  // the engine writes a mantissa and an exponent word
    uc_reg_read(uc_, UC_X86_REG_ST0 + i, value);
    std::copy(value, value + 10, f.st[i]);
  }
  const int ids[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                     UC_X86_REG_FIP,  UC_X86_REG_FDS,  UC_X86_REG_FDP,   UC_X86_REG_FOP};
  uint32_t* words[] = {&f.fctrl, &f.fstat, &f.ftag, &f.fiseg, &f.fioff, &f.foseg, &f.fooff, &f.fop};
  for (size_t i = 0; i < std::size(ids); ++i) {
    uint64_t v = 0;
    uc_reg_read(uc_, ids[i], &v);
    *words[i] = uint32_t(v);
  }
  return true;
}

}  // namespace sim
