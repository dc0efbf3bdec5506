// One-call LZMA decoding from memory to memory, with the output buffer as the
// whole dictionary and the probability table at a place the caller fixes.
#pragma once

#include <stdint.h>

enum class UnpackResult : uint32_t { success, data_error };

// Decodes range-coded LZMA data (the stream after its 13-byte header) from
// in[0..in_len) into out[0..out_size). probs must hold
// kastrel::probability_table_entries(lc, lp) counters; every one is set before
// use. lc 0..8, lp 0..4 and pb 0..4 are not tested.
//
// A data error is reported only when the input runs out while a byte is
// needed (including fewer than five bytes and the final range check), or when
// a match or repeated match reaches before out[0]. An end-of-stream marker,
// early or not, ends decoding with success; a match running past out_size is
// cut there; input left over is never read. Nothing outside out[0..out_size)
// and the table is written.
UnpackResult lzma_unpack(uint32_t* probs, uint32_t lc, uint32_t lp, uint32_t pb, const uint8_t* in,
                         uint32_t in_len, uint8_t* out, uint32_t out_size);
