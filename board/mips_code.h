// Just enough decoding of MIPS32 instruction words for the board: finding
// `cache` and `sync`, the address of a load or store, and a branch to itself.
#pragma once

#include <stdint.h>

#include <optional>

namespace kastrel::board::mips {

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
