// Data to compress for the round trips and the benchmark, and liblzma's
// encoder for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kastrel::test {

using Data = std::vector<uint8_t>;

Data text(size_t size);          // words and line feeds, the same for every run
Data random_bytes(size_t size);  // incompressible, the same for every run
Data mips_code();                // the cross toolchain's MIPS C library

// Range-coded data (the 13-byte LZMA-alone header dropped, an end marker at
// its end) from liblzma at `preset` with the given properties. Throws when
// liblzma fails.
Data encode_liblzma(const Data& in, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t preset);

}  // namespace kastrel::test
