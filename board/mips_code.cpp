/*
 * Classifies single instruction words by comparing masked fields, keeping no state; the decoders
 * return an empty optional for other words.
 */
#include "board/mips_code.h"

namespace kastrel::board::mips {
namespace {

constexpr uint32_t kOpRegimm = 0x01, kOpJ = 0x02, kOpBeq = 0x04, kOpCache = 0x2F;
constexpr uint32_t kRegimmBgez = 0x01;

}  // namespace

std::optional<CacheInstruction> decode_cache(uint32_t w) {
  if (opcode(w) != kOpCache) return std::nullopt;
  return CacheInstruction{rs(w), rt(w), simm16(w)};
}

// Bits 10-6 hold the sync type and are masked out, so 0x0000040F matches as well as 0x0000000F.
bool is_sync(uint32_t w) { return (w & 0xFFFFF83F) == 0x0000000F; }

std::optional<MemoryAccess> decode_access(uint32_t w) {
  const uint32_t op = opcode(w);
  const bool load = (op >= 0x20 && op <= 0x26) || op == 0x30;                 // lb..lwr, ll
  const bool store = (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x38;  // sb..sw, swr, sc
  if (!load && !store) return std::nullopt;
  return MemoryAccess{rs(w), simm16(w), store};
}

bool branches_to_itself(uint32_t w, uint32_t pc) {
  // The offset counts words from pc + 4, so -1 leads back to pc.
  const bool back_one = simm16(w) == -1;
  if (opcode(w) == kOpBeq && rs(w) == rt(w)) return back_one;
  // Register 0 reads as zero, so this bgez is always taken.
  if (opcode(w) == kOpRegimm && rt(w) == kRegimmBgez && rs(w) == 0) return back_one;
  if (opcode(w) == kOpJ) return (((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2)) == pc;
  return false;
}

}  // namespace kastrel::board::mips
