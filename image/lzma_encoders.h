// The two LZMA1 encoders behind compress_kernel. Each returns the raw
// range-coded data for exactly the kernel's bytes: no header, no end marker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "image/file_io.h"

namespace kastrel::image {

struct EncoderSettings {
  uint32_t lc, lp, pb, dict_size;
  std::optional<uint32_t> level;  // a preset, or the tuned settings without one
  bool extreme;                   // liblzma's extreme variant of the preset
  const std::function<void(uint64_t done, uint64_t total)>& progress;
};

// Both throw ImageError when the encoder refuses the settings or fails.
Bytes encode_with_liblzma(const Bytes& kernel, const EncoderSettings& settings);
Bytes encode_with_lzma_sdk(const Bytes& kernel, const EncoderSettings& settings);

// The tuned match finder settings, in words.
extern const char* const kLiblzmaTunedSettings;
extern const char* const kLzmaSdkTunedSettings;

}  // namespace kastrel::image
