// Test-only LZMA decoder, written for plainness rather than speed, that the
// fuzz target and the tests hold lzma_unpack against. It shares no code with
// the loader or the LZMA SDK: one stream from memory to memory, the output as
// the whole dictionary, and the loader's rules for what is a data error.
//
// It decodes each item completely and writes it before it looks at the next
// byte that the range decoder needs. A decoder that first makes sure that an
// item's bytes, including the one that follows the item, are all there may
// leave that last item out on a data error; `settled` says where that item
// begins.
#pragma once

#include <cstdint>
#include <vector>

namespace kastrel::test {

struct ReferenceResult {
  bool data_error = false;
  uint32_t produced = 0;  // bytes written from out[0], in order, each once
  // Bytes from out[0] that every faithful decoder writes exactly so. Equal to
  // `produced`, except on a data error where the input ran out right after a
  // whole item (before the next item's first bit, or at the final range
  // check): then where that last item began.
  uint32_t settled = 0;
};

class ReferenceLzmaDecoder {
 public:
  // Decodes range-coded data in[0..in_len) (the stream after its 13-byte
  // header) into out[0..out_size) with lc 0..8, lp 0..4 and pb 0..4. Reads
  // out only where it has written.
  ReferenceResult decode(uint32_t lc, uint32_t lp, uint32_t pb, const uint8_t* in, uint32_t in_len,
                         uint8_t* out, uint32_t out_size);

 private:
  // Literal models of every context, kept from call to call and set up only
  // when a context is first used, so that a call costs what it decodes.
  std::vector<uint16_t> literal_probs_;
  std::vector<bool> literal_context_ready_;
};

// One call into a vector of out_size bytes; positions not written keep `fill`.
struct ReferenceDecoded {
  ReferenceResult result;
  std::vector<uint8_t> out;
};
ReferenceDecoded reference_decode(uint32_t lc, uint32_t lp, uint32_t pb,
                                  const std::vector<uint8_t>& in, uint32_t out_size, uint8_t fill);

// Holds another decoder's output against the reference's. `other` held
// `fill` everywhere before that decoder ran on the same stream; positions
// 0..compared-1 are looked at. Bytes below `settled` must be the reference's;
// the item from `settled` up to `produced` must be the reference's or all
// `fill`; bytes from `produced` on must be `fill`. Returns the first position
// that breaks this, or -1.
int64_t first_unexplained_difference(const ReferenceResult& r, const uint8_t* reference,
                                     const uint8_t* other, uint32_t compared, uint8_t fill);

}  // namespace kastrel::test
