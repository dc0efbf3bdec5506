// Cache maintenance by address on the 1004Kc's primary caches (32-byte lines).
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"

namespace kastrel {

// Writes the data line back to memory and drops it, then drops the instruction
// line, so that code written as data becomes fit to execute.
inline void make_line_executable(uint32_t address) {
  asm volatile(
      "cache 0x15, 0(%0)\n\t"  // Hit Writeback Invalidate, primary data cache
      "cache 0x10, 0(%0)"      // Hit Invalidate, primary instruction cache
      :
      : "r"(address)
      : "memory");
}

}  // namespace kastrel
