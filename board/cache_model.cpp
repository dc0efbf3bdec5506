/*
 * Moves each covered line between dirty, written back and fit as stores and cache operations reach
 * it, and finds the first unfit line in a range. Addresses outside the covered range are ignored
 * and count as fit.
 */
#include "board/cache_model.h"

namespace kastrel::board {

CacheModel::CacheModel(uint32_t base, uint32_t size)
    : base_(base), size_(size), lines_(size / kCacheLine, LineState::kFit) {}

void CacheModel::store(uint32_t address, unsigned size) {
  for (uint32_t a = address & ~(kCacheLine - 1); a < address + size; a += kCacheLine)
    if (covers(a)) lines_[(a - base_) / kCacheLine] = LineState::kDirty;
}

void CacheModel::cache_op(uint32_t op, uint32_t address) {
  if (!covers(address)) return;
  LineState& line = lines_[(address - base_) / kCacheLine];
  if (op == kCacheOpDataHitWritebackInvalidate && line == LineState::kDirty)
    line = LineState::kWrittenBack;
  else if (op == kCacheOpInstructionHitInvalidate && line == LineState::kWrittenBack)
    line = LineState::kFit;
}

std::optional<uint32_t> CacheModel::first_unfit(uint32_t begin, uint32_t end) const {
  for (uint32_t a = begin & ~(kCacheLine - 1); a < end; a += kCacheLine)
    if (!fit(a)) return a;
  return std::nullopt;
}

}  // namespace kastrel::board
