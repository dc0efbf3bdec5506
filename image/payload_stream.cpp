#include "image/payload_stream.h"

#include <lzma.h>

#include <algorithm>
#include <string>

#include "image/image_error.h"

namespace kastrel::image {

namespace {

class Encoder {
 public:
  Encoder() = default;
  ~Encoder() { lzma_end(&stream_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

void check_range(const char* name, uint32_t value, uint32_t low, uint32_t high) {
  if (value < low || value > high)
    throw ImageError(std::string(name) + " '" + std::to_string(value) +
                     "' is out of range: " + std::to_string(low) + " to " + std::to_string(high));
}

void check_options(const CompressOptions& o) {
  check_range("lc", o.lc, 0, kMaxLc);
  check_range("lp", o.lp, 0, kMaxLp);
  check_range("pb", o.pb, 0, kMaxPb);
  if (o.lc + o.lp > kMaxLcPlusLp)
    throw ImageError("lc + lp '" + std::to_string(o.lc) + " + " + std::to_string(o.lp) +
                     "' is over liblzma's limit of " + std::to_string(kMaxLcPlusLp));
  check_range("level", o.level, 0, kMaxLevel);
  if (o.dict_size) check_range("dictionary size", *o.dict_size, kMinDictSize, kMaxDictSize);
}

void put_le(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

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
  return {stream[0], static_cast<uint32_t>(get_le(stream, 1, 4)), get_le(stream, 5, 8)};
}

Bytes compress_kernel(const Bytes& kernel, const CompressOptions& options) {
  check_options(options);

  lzma_options_lzma lzma{};
  uint32_t preset = options.level | (options.extreme ? LZMA_PRESET_EXTREME : 0);
  if (lzma_lzma_preset(&lzma, preset))
    throw ImageError("encoder preset '" + std::to_string(preset) + "' is not supported");
  lzma.lc = options.lc;
  lzma.lp = options.lp;
  lzma.pb = options.pb;
  lzma.dict_size = options.dict_size ? *options.dict_size : dictionary_size_for(kernel.size());
  // The loader decodes by the header's size: no end marker, and the header
  // carries the exact size instead.
  lzma.ext_flags = 0;
  lzma.ext_size_low = 0;
  lzma.ext_size_high = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};

  Encoder encoder;
  lzma_stream* s = encoder.get();
  if (lzma_ret r = lzma_raw_encoder(s, filters); r != LZMA_OK)
    throw ImageError("liblzma refused the encoder settings (error " + std::to_string(r) + ")");

  Bytes stream = encode_stream_header(
      {properties_byte(options.lc, options.lp, options.pb), lzma.dict_size, kernel.size()});
  // Room for incompressible input; grown on demand.
  stream.resize(kStreamHeaderSize + kernel.size() + kernel.size() / 64 + 4096);

  // Feed the kernel in slices so that progress can be reported between them.
  constexpr size_t kSlice = 256 * 1024;
  size_t fed = 0;
  s->next_out = stream.data() + kStreamHeaderSize;
  s->avail_out = stream.size() - kStreamHeaderSize;
  for (;;) {
    if (s->avail_in == 0 && fed < kernel.size()) {
      size_t n = std::min(kSlice, kernel.size() - fed);
      s->next_in = kernel.data() + fed;
      s->avail_in = n;
      fed += n;
    }
    if (s->avail_out == 0) {
      size_t used = stream.size();
      stream.resize(used * 2);
      s->next_out = stream.data() + used;
      s->avail_out = stream.size() - used;
    }
    lzma_ret r = lzma_code(s, fed < kernel.size() ? LZMA_RUN : LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK)
      throw ImageError("liblzma failed while compressing the kernel (error " + std::to_string(r) +
                       ")");
    if (options.progress && s->avail_in == 0) {
      uint64_t in = 0, out = 0;
      lzma_get_progress(s, &in, &out);
      options.progress(in, kernel.size());
    }
  }
  stream.resize(kStreamHeaderSize + s->total_out);
  if (options.progress) options.progress(kernel.size(), kernel.size());
  return stream;
}

}  // namespace kastrel::image
