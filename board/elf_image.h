// What the boot ROM takes from a boot image file: the one loadable segment
// of an ELF32 little-endian MIPS executable and its entry.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kastrel::board {

// The boot ROM's refusal of a file, as one lower-case line.
class BadImage : public std::runtime_error {
 public:
  explicit BadImage(const std::string& message) : std::runtime_error(message) {}
};

struct LoadableSegment {
  uint32_t address = 0;  // virtual address from the program header
  uint32_t entry = 0;
  std::vector<uint8_t> bytes;  // memory size long; past the file size, zero
};

// Throws BadImage for anything the boot ROM cannot boot: not ELF, not
// 32-bit, not little-endian, not MIPS, not an executable, not exactly one
// PT_LOAD segment, a header or segment past the end of the file, a segment
// outside KSEG0 RAM, or an entry outside the segment.
LoadableSegment read_boot_elf(const std::vector<uint8_t>& file, uint32_t ram_size);

}  // namespace kastrel::board
