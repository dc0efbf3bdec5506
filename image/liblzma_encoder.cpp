// liblzma's LZMA1 raw encoder, fed in slices so that progress can be shown.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "image/huge_page_memory.h"
#include "image/image_error.h"
#include "image/lzma_encoders.h"

namespace kastrel::image {

namespace {

// Measured on a Linux MIPS kernel at lc 1, lp 2, pb 2: bt3 with nice length
// 128 is smaller than preset 9e (bt4, nice length 273) in about the same time,
// and than nice lengths 96 to 144 or bt2 and bt4; depths from 200 up give the
// same bytes.
constexpr lzma_match_finder kTunedMatchFinder = LZMA_MF_BT3;
constexpr uint32_t kTunedNiceLength = 128;
constexpr uint32_t kTunedDepth = 1000;

void* allocate(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate_encoder_memory(count * size);
}
void release(void*, void* block) { release_encoder_memory(block); }
const lzma_allocator allocator = {allocate, release, nullptr};

class Stream {
 public:
  Stream() { stream_.allocator = &allocator; }
  ~Stream() { lzma_end(&stream_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

lzma_options_lzma options_for(const EncoderSettings& settings) {
  lzma_options_lzma lzma{};
  const uint32_t preset = settings.level
                              ? *settings.level | (settings.extreme ? LZMA_PRESET_EXTREME : 0)
                              : 9 | LZMA_PRESET_EXTREME;
  if (lzma_lzma_preset(&lzma, preset))
    throw ImageError("encoder preset '" + std::to_string(preset) + "' is not supported");
  if (!settings.level) {
    lzma.mf = kTunedMatchFinder;
    lzma.nice_len = kTunedNiceLength;
    lzma.depth = kTunedDepth;
  }
  lzma.lc = settings.lc;
  lzma.lp = settings.lp;
  lzma.pb = settings.pb;
  lzma.dict_size = settings.dict_size;
  // The loader decodes by the header's size: no end marker.
  lzma.ext_flags = 0;
  lzma.ext_size_low = 0;
  lzma.ext_size_high = 0;
  return lzma;
}

}  // namespace

const char* const kLiblzmaTunedSettings = "bt3, nice length 128, depth 1000";

Bytes encode_with_liblzma(const Bytes& kernel, const EncoderSettings& settings) {
  lzma_options_lzma lzma = options_for(settings);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};

  Stream encoder;
  lzma_stream* s = encoder.get();
  if (lzma_ret r = lzma_raw_encoder(s, filters); r != LZMA_OK)
    throw ImageError("liblzma refused the encoder settings (error " + std::to_string(r) + ")");

  // Room for incompressible input; grown on demand.
  Bytes data(kernel.size() + kernel.size() / 64 + 4096);
  constexpr size_t kSlice = 256 * 1024;
  size_t fed = 0;
  s->next_out = data.data();
  s->avail_out = data.size();
  for (;;) {
    if (s->avail_in == 0 && fed < kernel.size()) {
      size_t n = std::min(kSlice, kernel.size() - fed);
      s->next_in = kernel.data() + fed;
      s->avail_in = n;
      fed += n;
    }
    if (s->avail_out == 0) {
      size_t used = data.size();
      data.resize(used * 2);
      s->next_out = data.data() + used;
      s->avail_out = data.size() - used;
    }
    lzma_ret r = lzma_code(s, fed < kernel.size() ? LZMA_RUN : LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK)
      throw ImageError("liblzma failed while compressing the kernel (error " + std::to_string(r) +
                       ")");
    if (settings.progress && s->avail_in == 0) {
      uint64_t in = 0, out = 0;
      lzma_get_progress(s, &in, &out);
      settings.progress(in, kernel.size());
    }
  }
  data.resize(s->total_out);
  return data;
}

}  // namespace kastrel::image
