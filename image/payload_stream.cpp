/*
 * Turns a kernel into an LZMA-alone stream and reads such a stream's header back. compress_kernel
 * first settles the encoder with encoder_for, since check_options needs it to know which limits
 * apply; only then does it choose the dictionary size, run the encoder and put the header in front
 * of the raw data. The encoders write no header, so the settings given to them and those recorded
 * here must be the same values.
 */
#include "image/payload_stream.h"

#include <string>

#include "image/image_error.h"
#include "image/lzma_encoders.h"

namespace kastrel::image {

namespace {

void check_range(const char* name, uint32_t value, uint32_t low, uint32_t high) {
  if (value < low || value > high)
    throw ImageError(std::string(name) + " '" + std::to_string(value) +
                     "' is out of range: " + std::to_string(low) + " to " + std::to_string(high));
}

// Expects the encoder already chosen, not kBest, for which the encoder-specific limits would be
// skipped. The range checks come first, which keeps lc + lp at 12 or less, so the sum cannot wrap.
void check_options(const CompressOptions& o, Encoder encoder) {
  check_range("lc", o.lc, 0, kMaxLc);
  check_range("lp", o.lp, 0, kMaxLp);
  check_range("pb", o.pb, 0, kMaxPb);
  if (o.level) check_range("level", *o.level, 0, kMaxLevel);
  if (o.dict_size) check_range("dictionary size", *o.dict_size, kMinDictSize, kMaxDictSize);
  if (encoder == Encoder::kLiblzma && o.lc + o.lp > kLiblzmaMaxLcPlusLp)
    throw ImageError("lc + lp '" + std::to_string(o.lc) + " + " + std::to_string(o.lp) +
                     "' is over liblzma's limit of " + std::to_string(kLiblzmaMaxLcPlusLp));
  if (encoder != Encoder::kLzmaSdk) return;
  // Names lc + lp as the cause when it rules out liblzma, as the caller may not have picked this
  // encoder.
  const std::string why = o.lc + o.lp > kLiblzmaMaxLcPlusLp
                              ? "the LZMA SDK's encoder, which lc + lp over 4 needs, "
                              : "the LZMA SDK's encoder ";
  if (o.dict_size && *o.dict_size > kLzmaSdkMaxDictSize)
    throw ImageError("dictionary size '" + std::to_string(*o.dict_size) + "': " + why +
                     "takes at most " + std::to_string(kLzmaSdkMaxDictSize) + " bytes (1 GiB)");
  if (o.level && o.extreme)
    throw ImageError("level '" + std::to_string(*o.level) + "e': " + why +
                     "has no extreme variant");
}

void put_le(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Starts at the highest byte so that each shift moves it up; the caller must ensure that offset +
// bytes lies within `in`.
uint64_t get_le(const Bytes& in, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[offset + i];
  return value;
}

}  // namespace

uint32_t dictionary_size_for(uint64_t size) {
  if (size <= kMinDictSize) return kMinDictSize;
  if (size >= kMaxDictSize) return kMaxDictSize;
  uint32_t power = kMinDictSize;
  // For 8,745,539 bytes, power doubles to 8,388,608, which is too small, and half as much again,
  // 12,582,912, covers it. The early return for large sizes keeps power at 2^30 at most, so
  // nothing overflows.
  while (power < size) {
    if (power + power / 2 >= size) return power + power / 2;
    power *= 2;
  }
  return power;
}

Bytes encode_stream_header(const StreamHeader& header) {
  Bytes out;
  out.push_back(header.properties);
  put_le(out, header.dict_size, 4);
  put_le(out, header.unpacked_size, 8);
  return out;
}

StreamHeader decode_stream_header(const Bytes& stream) {
  if (stream.size() < kStreamHeaderSize)
    throw ImageError("payload stream of " + std::to_string(stream.size()) +
                     " bytes is shorter than its 13-byte header");
  // Offsets 1 and 5 follow the one-byte properties and the four-byte dictionary size; the values
  // are returned unchecked.
  return {stream[0], static_cast<uint32_t>(get_le(stream, 1, 4)), get_le(stream, 5, 8)};
}

Encoder encoder_for(const CompressOptions& options) {
  // An explicit choice stands even where the settings do not suit it; in compress_kernel,
  // check_options then throws.
  if (options.encoder != Encoder::kBest) return options.encoder;
  if (options.lc + options.lp > kLiblzmaMaxLcPlusLp) return Encoder::kLzmaSdk;
  // Measured on a Linux kernel, both tuned: the LZMA SDK's encoder is the
  // smaller at lc 1, lp 2, pb 2, liblzma at the other settings tried (lc 0 to
  // 3 with lp 0 or 2). liblzma's presets are those of xz, and it takes the
  // larger dictionaries.
  const bool sdk_smaller = !options.level && options.lc == 1 && options.lp == 2 &&
                           options.pb == 2 && options.dict_size.value_or(0) <= kLzmaSdkMaxDictSize;
  return sdk_smaller ? Encoder::kLzmaSdk : Encoder::kLiblzma;
}

const char* encoder_name(Encoder encoder) {
  return encoder == Encoder::kLzmaSdk ? "LZMA SDK" : "liblzma";
}

const char* tuned_settings_text(Encoder encoder) {
  return encoder == Encoder::kLzmaSdk ? kLzmaSdkTunedSettings : kLiblzmaTunedSettings;
}

Bytes compress_kernel(const Bytes& kernel, const CompressOptions& options) {
  const Encoder encoder = encoder_for(options);
  check_options(options, encoder);
  const uint32_t dict_size =
      options.dict_size ? *options.dict_size : dictionary_size_for(kernel.size());
  const EncoderSettings settings = {options.lc,    options.lp,      options.pb,      dict_size,
                                    options.level, options.extreme, options.progress};
  const Bytes data = encoder == Encoder::kLzmaSdk ? encode_with_lzma_sdk(kernel, settings)
                                                  : encode_with_liblzma(kernel, settings);

  Bytes stream = encode_stream_header(
      {properties_byte(options.lc, options.lp, options.pb), dict_size, kernel.size()});
  stream.insert(stream.end(), data.begin(), data.end());
  // Ends the progress at the total, whatever the encoder last reported.
  if (options.progress) options.progress(kernel.size(), kernel.size());
  return stream;
}

}  // namespace kastrel::image
