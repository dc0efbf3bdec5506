// memcpy and memset for the loader: the compiler and the LZMA decoder may call
// them, and no C library is linked.
#include <stddef.h>

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dest;
}

extern "C" void* memset(void* dest, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  while (n--) *d++ = static_cast<unsigned char>(value);
  return dest;
}
