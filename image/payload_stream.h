// The payload stream: the kernel compressed as an LZMA-alone stream (13-byte
// header, then raw LZMA1 data without an end marker), which the loader
// unpacks at boot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "image/file_io.h"

namespace kastrel::image {

inline constexpr size_t kStreamHeaderSize = 13;
inline constexpr uint32_t kMaxLc = 8;  // what the properties byte can carry
inline constexpr uint32_t kMaxLp = 4;
inline constexpr uint32_t kMaxPb = 4;
// liblzma's encoder wants lc + lp <= 4; the LZMA SDK's takes every value.
inline constexpr uint32_t kLiblzmaMaxLcPlusLp = 4;
inline constexpr uint32_t kMinDictSize = 4096;
inline constexpr uint32_t kMaxDictSize = (1u << 30) + (1u << 29);  // 1.5 GiB, liblzma's limit
inline constexpr uint32_t kLzmaSdkMaxDictSize = 1u << 30;
inline constexpr uint32_t kMaxLevel = 9;

enum class Encoder {
  kBest,     // the one that compresses best at the settings (see encoder_for)
  kLiblzma,  // liblzma's LZMA1 raw encoder
  kLzmaSdk,  // the LZMA SDK's LzmaEnc.c, single-threaded
};

struct CompressOptions {
  uint32_t lc = 1;
  uint32_t lp = 2;
  uint32_t pb = 2;
  std::optional<uint32_t> dict_size;  // default: the smallest usual size that covers the kernel
  // Encoder preset 0 to 9; default: the match finder settings tuned by
  // measurement on a Linux kernel (see tuned_settings_text).
  std::optional<uint32_t> level;
  bool extreme = false;  // with a level: liblzma's slower, tighter variant
  Encoder encoder = Encoder::kBest;
  // Called now and then with the kernel bytes consumed so far.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

struct StreamHeader {
  uint8_t properties;
  uint32_t dict_size;
  uint64_t unpacked_size;
};

inline constexpr uint8_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
  return static_cast<uint8_t>(lc + 9 * lp + 45 * pb);
}

// 2^n or 2^n + 2^(n-1), as LZMA-alone tools write it, covering `size`, and
// within the encoder's range.
uint32_t dictionary_size_for(uint64_t size);

// The encoder that `compress_kernel` uses for these options: for Encoder::kBest
// the one that was measured smaller at the settings, and the LZMA SDK's for
// lc + lp over liblzma's limit.
Encoder encoder_for(const CompressOptions& options);
const char* encoder_name(Encoder encoder);
// The match finder settings used without a level, for messages and --help.
const char* tuned_settings_text(Encoder encoder);

// Throws ImageError on options out of range or an encoder failure. Takes the
// size limits of the kernel as the caller's business: any size from 1 byte is
// compressed and recorded.
Bytes compress_kernel(const Bytes& kernel, const CompressOptions& options);

Bytes encode_stream_header(const StreamHeader& header);
StreamHeader decode_stream_header(const Bytes& stream);

}  // namespace kastrel::image
