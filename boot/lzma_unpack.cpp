// The LZMA SDK's decoder, driven through its dictionary interface so that the
// kernel range is the dictionary and nothing is allocated. Where the library
// refuses streams that the loader must accept, the difference is bridged here.
#include "boot/lzma_unpack.h"

#include "LzmaDec.h"
#include "boot/memory_map.h"

namespace {

constexpr uint32_t kRangeCoderInitBytes = 5;
constexpr uint32_t kProbabilityStart = 1024;  // one half, LZMA's starting estimate for every bit
// A dictionary size that no output reaches: the library then checks match
// distances against the bytes produced so far, never against a window.
constexpr uint32_t kUnboundedDictionary = 0xFFFFFFFFu;
// The library's remainLen once it has met an end-of-stream marker: LZMA's
// shortest match (2) plus the number of length symbols (8 + 8 + 256).
constexpr unsigned kEndMarkerSeen = 2 + 8 + 8 + 256;

void set_up_table(uint32_t* probs, uint32_t lc, uint32_t lp) {
  const uint32_t entries = kastrel::probability_table_entries(lc, lp);
  for (uint32_t i = 0; i < entries; ++i) probs[i] = kProbabilityStart;
}

}  // namespace

UnpackResult lzma_unpack(uint32_t* probs, uint32_t lc, uint32_t lp, uint32_t pb, const uint8_t* in,
                         uint32_t in_len, uint8_t* out, uint32_t out_size) {
  if (in_len < kRangeCoderInitBytes) {
    // The library would stop before setting the table up; the table is always
    // set up before the input is found short.
    set_up_table(probs, lc, lp);
    return UnpackResult::data_error;
  }

  CLzmaDec decoder{};
  decoder.prop.lc = lc;
  decoder.prop.lp = lp;
  decoder.prop.pb = pb;
  decoder.prop.dicSize = kUnboundedDictionary;
  decoder.probs = probs;
  decoder.dic = out;
  decoder.dicBufSize = out_size;
  LzmaDec_Init(&decoder);  // the table is set up by the first decoding call

  // Start the range decoder here: the library would refuse a non-zero first
  // byte, which the encoder's carry logic never sets and which has no effect.
  decoder.code = (static_cast<uint32_t>(in[1]) << 24) | (static_cast<uint32_t>(in[2]) << 16) |
                 (static_cast<uint32_t>(in[3]) << 8) | static_cast<uint32_t>(in[4]);
  decoder.range = 0xFFFFFFFFu;
  decoder.needFlush = 0;

  SizeT data_len = in_len - kRangeCoderInitBytes;
  ELzmaStatus status;
  const SRes result = LzmaDec_DecodeToDic(&decoder, out_size, in + kRangeCoderInitBytes, &data_len,
                                          LZMA_FINISH_ANY, &status);
  if (result == SZ_OK) {
    // All the input was given at once: needing more means it ran out.
    return status == LZMA_STATUS_NEEDS_MORE_INPUT ? UnpackResult::data_error
                                                  : UnpackResult::success;
  }
  // At an end-of-stream marker the library also demands a zero range code.
  // Only the final range check counts, and the library has made it by then.
  return decoder.remainLen == kEndMarkerSeen ? UnpackResult::success : UnpackResult::data_error;
}
