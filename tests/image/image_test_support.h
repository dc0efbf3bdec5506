// Helpers shared by the image build tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/boot_image_link.h"
#include "image/file_io.h"

namespace kastrel::image::testing {

inline uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}
inline uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// Kernel-like input: instruction-sized words with the repetition of real code
// and some noise, so that the encoder has work to do. Deterministic.
inline Bytes kernel_like_bytes(size_t size, uint32_t seed = 1) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; i += 4) {
    x = x * 1103515245u + 12345;
    uint32_t word = (x >> 16) % 7 == 0 ? x : 0x27BD0000u | ((x >> 20) & 0xFF) << 2;
    for (size_t k = 0; k < 4 && i + k < size; ++k)
      out[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return out;
}

// Cross tools and the tool under test, as the build found them.
inline ToolPaths test_tools() { return default_tool_paths(); }
inline const char* readelf_path() { return KASTREL_TEST_READELF; }
inline const char* objdump_path() { return KASTREL_TEST_OBJDUMP; }
inline const char* assembler_path() { return KASTREL_TEST_AS; }
inline const char* image_tool_path() { return KASTREL_TEST_IMAGE_TOOL; }

}  // namespace kastrel::image::testing
