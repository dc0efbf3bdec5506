// The boot image file: an ELF32 little-endian MIPS executable whose one
// loadable segment is the boot image, placed at the load address 0x80001000
// and entered at its first byte. Written byte for byte by us, not by a linker,
// so that the boot ROM and ELF readers see exactly these tables.
#pragma once

#include "image/file_io.h"

namespace kastrel::image {

inline constexpr uint32_t kSegmentOffset = 0x1000;
// Symbol, string and section tables after the segment (and its padding to 4).
inline constexpr uint32_t kTrailerSize = 412;

// Offset of .symtab: the end of the segment aligned up to 4.
inline constexpr uint32_t symbol_table_offset(uint32_t image_size) {
  return (kSegmentOffset + image_size + 3) & ~3u;
}
inline constexpr uint32_t section_headers_offset(uint32_t image_size) {
  return symbol_table_offset(image_size) + 212;
}
inline constexpr uint32_t boot_image_file_size(uint32_t image_size) {
  return symbol_table_offset(image_size) + kTrailerSize;
}

Bytes wrap_boot_image(const Bytes& boot_image);

}  // namespace kastrel::image
