// Runs lzma_unpack on host buffers with guards around the output and the
// probability table, so that tests see every byte it writes.
#pragma once

#include <cstdint>
#include <vector>

#include "boot/lzma_unpack.h"
#include "boot/memory_map.h"

namespace kastrel::test {

struct Properties {
  uint32_t lc = 3, lp = 0, pb = 2;
};

inline constexpr uint8_t kOutputFill = 0xA5;
inline constexpr uint32_t kTableFill = 0xDEADBEEFu;
inline constexpr uint32_t kGuardBytes = 64;
inline constexpr uint32_t kGuardEntries = 16;

struct Unpacked {
  UnpackResult result;
  std::vector<uint8_t> out;     // kernel_size bytes, then the guard
  std::vector<uint32_t> table;  // the table's entries, then the guard
  uint32_t kernel_size;
  uint32_t table_entries;

  bool output_guard_intact() const {
    for (uint32_t i = kernel_size; i < out.size(); ++i) {
      if (out[i] != kOutputFill) return false;
    }
    return true;
  }
  bool table_guard_intact() const {
    for (uint32_t i = table_entries; i < table.size(); ++i) {
      if (table[i] != kTableFill) return false;
    }
    return true;
  }
  // Every entry holds a probability of LZMA's 11-bit models, none the fill.
  bool table_set_up() const {
    for (uint32_t i = 0; i < table_entries; ++i) {
      if (table[i] == 0 || table[i] >= 2048) return false;
    }
    return true;
  }
  std::vector<uint8_t> kernel() const {
    return std::vector<uint8_t>(out.begin(), out.begin() + kernel_size);
  }
};

// `data` is passed as it is, so an exact-size vector ends where the input ends.
inline Unpacked unpack(const std::vector<uint8_t>& data, Properties p, uint32_t kernel_size) {
  Unpacked u;
  u.kernel_size = kernel_size;
  u.table_entries = probability_table_entries(p.lc, p.lp);
  u.out.assign(kernel_size + kGuardBytes, kOutputFill);
  u.table.assign(u.table_entries + kGuardEntries, kTableFill);
  u.result = lzma_unpack(u.table.data(), p.lc, p.lp, p.pb, data.data(),
                         static_cast<uint32_t>(data.size()), u.out.data(), kernel_size);
  return u;
}

}  // namespace kastrel::test
