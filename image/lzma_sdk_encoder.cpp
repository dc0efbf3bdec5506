// The LZMA SDK's encoder (LzmaEnc.c with LzFind.c, single-threaded), memory
// to memory. Unlike liblzma it takes every lc, lp and pb that the properties
// byte can carry.
#include <LzmaEnc.h>

#include <string>

#include "image/huge_page_memory.h"
#include "image/image_error.h"
#include "image/lzma_encoders.h"

namespace kastrel::image {

namespace {

// Measured on a Linux MIPS kernel at lc 1, lp 2, pb 2: bt3 (three hash bytes)
// compresses better than bt4 and nice length 128 better than 64 or 273; deeper
// searches than 200 cycles give the same bytes, shallower ones more bytes in
// no less time.
constexpr int kTunedHashBytes = 3;
constexpr int kTunedNiceLength = 128;  // the SDK's "fast bytes"
constexpr uint32_t kTunedDepth = 200;  // the SDK's "match cycles"

void* allocate(void*, size_t size) { return allocate_encoder_memory(size); }
void release(void*, void* address) { release_encoder_memory(address); }
ISzAlloc allocator = {allocate, release};

// The progress callback with the caller's function beside it.
struct Progress {
  ICompressProgress callback;
  const EncoderSettings* settings;
  uint64_t total;
};

SRes report_progress(void* p, UInt64 in, UInt64) {
  const Progress* progress = static_cast<const Progress*>(p);
  progress->settings->progress(in, progress->total);
  return SZ_OK;
}

class EncoderHandle {
 public:
  EncoderHandle() : handle_(LzmaEnc_Create(&allocator)) {
    if (!handle_) throw ImageError("out of memory for the LZMA SDK's encoder");
  }
  ~EncoderHandle() { LzmaEnc_Destroy(handle_, &allocator, &allocator); }
  EncoderHandle(const EncoderHandle&) = delete;
  EncoderHandle& operator=(const EncoderHandle&) = delete;
  CLzmaEncHandle get() { return handle_; }

 private:
  CLzmaEncHandle handle_;
};

CLzmaEncProps props_for(const EncoderSettings& settings) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = settings.level ? static_cast<int>(*settings.level) : 9;
  props.dictSize = settings.dict_size;
  props.lc = static_cast<int>(settings.lc);
  props.lp = static_cast<int>(settings.lp);
  props.pb = static_cast<int>(settings.pb);
  if (!settings.level) {
    props.algo = 1;
    props.btMode = 1;
    props.numHashBytes = kTunedHashBytes;
    props.fb = kTunedNiceLength;
    props.mc = kTunedDepth;
  }
  props.writeEndMark = 0;  // the loader decodes by the header's size
  props.numThreads = 1;
  return props;
}

std::string sdk_error(SRes result) {
  switch (result) {
    case SZ_ERROR_MEM:
      return "out of memory";
    case SZ_ERROR_PARAM:
      return "settings refused";
    default:
      return "error " + std::to_string(result);
  }
}

}  // namespace

const char* const kLzmaSdkTunedSettings = "bt3, nice length 128, depth 200";

Bytes encode_with_lzma_sdk(const Bytes& kernel, const EncoderSettings& settings) {
  EncoderHandle encoder;
  const CLzmaEncProps props = props_for(settings);
  if (SRes r = LzmaEnc_SetProps(encoder.get(), &props); r != SZ_OK)
    throw ImageError("the LZMA SDK's encoder refused the settings (" + sdk_error(r) + ")");

  // LZMA grows incompressible data by well under a third.
  Bytes data(kernel.size() + kernel.size() / 3 + 4096);
  SizeT data_size = data.size();
  Progress progress = {{report_progress}, &settings, kernel.size()};
  SRes r = LzmaEnc_MemEncode(encoder.get(), data.data(), &data_size, kernel.data(), kernel.size(),
                             /*writeEndMark=*/0, settings.progress ? &progress.callback : nullptr,
                             &allocator, &allocator);
  if (r != SZ_OK)
    throw ImageError("the LZMA SDK's encoder failed while compressing the kernel (" + sdk_error(r) +
                     ")");
  data.resize(data_size);
  return data;
}

}  // namespace kastrel::image
