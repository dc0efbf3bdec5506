// Padding of hello-kernel to a chosen size (hello-kernel-pad and the tests).
// The filler is compressible text or pseudo-random bytes, and the image's size
// word is patched to cover it, so that the checksum the kernel prints spans
// the whole padded image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kastrel::hello {

inline constexpr uint32_t kMagic = 0x4b4c4548;  // "HELK", at offset 8
inline constexpr size_t kMagicOffset = 8;
inline constexpr size_t kSizeOffset = 12;

enum class Filler { kText, kRandom };

inline uint32_t load32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

inline bool is_hello_kernel(const std::vector<uint8_t>& image) {
  return image.size() >= kSizeOffset + 4 && load32(image, kMagicOffset) == kMagic;
}

// Throws std::invalid_argument when `image` is no hello-kernel or is larger
// than `size`.
inline std::vector<uint8_t> pad_hello_kernel(std::vector<uint8_t> image, size_t size, Filler filler,
                                             uint64_t seed = 1) {
  if (!is_hello_kernel(image)) throw std::invalid_argument("not a hello-kernel image");
  if (size < image.size())
    throw std::invalid_argument("hello-kernel is " + std::to_string(image.size()) +
                                " bytes, more than " + std::to_string(size));
  static const char kWords[][8] = {"kernel ", "driver ", "memory ", "mips ",  "router ",
                                   "packet ", "buffer ", "device ", "table ", "\n"};
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  };
  image.reserve(size);
  while (image.size() < size) {
    if (filler == Filler::kRandom) {
      image.push_back(uint8_t(next() >> 56));
    } else {
      for (const char* w = kWords[next() % 10]; *w && image.size() < size; ++w) image.push_back(*w);
    }
  }
  for (int i = 0; i < 4; ++i) image[kSizeOffset + i] = uint8_t(image.size() >> (8 * i));
  return image;
}

}  // namespace kastrel::hello
