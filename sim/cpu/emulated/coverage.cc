// Guest coverage on the emulated CPU: the edges a process takes, counted in an AFL-style map
// for a fuzzer, its compares, and the blocks it runs. All stay off the block hook's fast path:
// a process that records edges sends every block out of line, one that records blocks notes
// each when the hook first sees it.
#include "emulated_cpu.h"

namespace sim {

void EmulatedProcess::record_edges(uint8_t* map) {
  edge_map_ = map;
  previous_block_ = 0;
  watch_every_block(map || !watched_.empty());
}

// The engine calls a helper for each compare it translates while the hook is there, and the
// code translated before it came has none: that code goes, so that every compare is seen (or,
// once the hook is gone, none calls a helper again).
void EmulatedProcess::record_compares(Process::CompareSink sink) {
  if (compare_hook_) uc_hook_del(uc_, compare_hook_);
  compare_hook_ = 0;
  compare_sink_ = sink;
  if (sink && uc_hook_add(uc_, &compare_hook_, UC_HOOK_TCG_OPCODE, reinterpret_cast<void*>(&on_compare), this, 1, 0,
                          UC_TCG_OP_SUB, UC_TCG_OP_FLAG_CMP) != UC_ERR_OK)
    throw GuestError("the engine cannot hook compares");
  drop_translations();
}

// The engine hands the operands as it holds them: a byte or word compare's register operand
// with the register's other bytes, an immediate sign-extended to 64 bits.
void EmulatedProcess::on_compare(uc_engine*, uint64_t address, uint64_t a, uint64_t b, uint32_t bits, void* user) {
  uint64_t mask = bits >= 32 ? 0xFFFFFFFFu : (1ull << bits) - 1;
  static_cast<EmulatedProcess*>(user)->compare_sink_(uint32_t(address), uint32_t(a & mask), uint32_t(b & mask),
                                                     bits > 32 ? 32 : bits);
}

// AFL's hash of a block address, as its emulator mode takes it, and its edge: this block's
// hash against the previous one's shifted, so that A->B and B->A count apart.
void EmulatedProcess::count_edge(uint32_t address) {
  uint32_t here = ((address >> 4) ^ (address << 8)) & (kEdgeMapSize - 1);
  ++edge_map_[here ^ previous_block_];
  previous_block_ = here >> 1;
}

void EmulatedProcess::record_block(uint32_t address, uint32_t size) {
  uint32_t& known = (*blocks_)[address];
  if (size > known) known = size;
}

}  // namespace sim
