// Just enough decoding of MIPS32 instruction words for the board: finding
// `cache` and `sync`, the address of a load or store, and a branch to itself.
#pragma once

#include <stdint.h>

#include <optional>

namespace kastrel::board::mips {

// Fields of an instruction word.
constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint8_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint8_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint8_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 63; }
constexpr int32_t simm16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }

struct CacheInstruction {
  unsigned base;
  uint32_t op;  // bits 20-16: operation in 4-2, cache in 1-0
  int32_t offset;
};
std::optional<CacheInstruction> decode_cache(uint32_t word);
bool is_sync(uint32_t word);

struct MemoryAccess {
  unsigned base;
  int32_t offset;
  bool store;
};
std::optional<MemoryAccess> decode_access(uint32_t word);

// A branch or jump at `pc` whose target is `pc` itself, taken whatever the
// registers hold.
bool branches_to_itself(uint32_t word, uint32_t pc);

}  // namespace kastrel::board::mips
