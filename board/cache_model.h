// The write-back data cache and the instruction cache over KSEG0, as far as
// coherence goes: per 32-byte line, whether code written there by stores is
// fit to execute. A stored line is dirty; a data Hit Writeback Invalidate
// (op 0x15) writes it back; an instruction Hit Invalidate (op 0x10) after
// that makes it fit. An instruction op on a line still dirty changes
// nothing: the instruction cache would refill from stale memory.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "boot/memory_map.h"

namespace kastrel::board {

inline constexpr uint32_t kCacheOpDataHitWritebackInvalidate = 0x15;
inline constexpr uint32_t kCacheOpInstructionHitInvalidate = 0x10;

class CacheModel {
 public:
  CacheModel(uint32_t base, uint32_t size);  // KSEG0 addresses covered

  void store(uint32_t address, unsigned size);
  void cache_op(uint32_t op, uint32_t address);
  bool fit(uint32_t address) const { return state(address) == LineState::kFit; }
  // The first line touching [begin, end) that is not fit.
  std::optional<uint32_t> first_unfit(uint32_t begin, uint32_t end) const;

 private:
  enum class LineState : uint8_t { kFit, kDirty, kWrittenBack };
  LineState state(uint32_t address) const {
    return covers(address) ? lines_[(address - base_) / kCacheLine] : LineState::kFit;
  }
  bool covers(uint32_t address) const { return address - base_ < size_; }

  uint32_t base_, size_;
  std::vector<LineState> lines_;
};

}  // namespace kastrel::board
