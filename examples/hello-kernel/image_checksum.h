// The checksum that hello-kernel prints over its own image (FNV-1a, 32 bits);
// shared with the host tests that check it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kastrel::hello {

inline uint32_t image_checksum(const unsigned char* bytes, size_t size) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x01000193u;
  return h;
}

}  // namespace kastrel::hello
