// Kernel-like input for the benchmarks: real MIPS code, the cross toolchain's
// shared objects and archives concatenated in name order.
#pragma once

#include <cstddef>

#include "image/file_io.h"

namespace kastrel::image {

// Up to `limit` bytes; `file_count` tells how many files went in.
Bytes mips_code_corpus(size_t limit, size_t& file_count);

}  // namespace kastrel::image
