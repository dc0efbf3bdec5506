// Unpacking the kernel from the payload stream to the kernel address.
#pragma once

#include <stdint.h>

// Decodes the range-coded data that the stream cursor describes (payload_next,
// payload_left, as the header read left them) into the kernel range:
// `size` bytes, the size that the header read returned, from the kernel
// address. Uses the lc, lp and pb of the properties split and the probability
// table at the stack top, whose address it stores in lzma_probs. Returns true
// on success, false on a data error. A size of 0 or one that would reach the
// running loader (over kMaxKernelSize) is a data error before any output is
// written. The cursor and the properties words are read once and left as they
// are.
bool kernel_unpack(uint32_t size);
