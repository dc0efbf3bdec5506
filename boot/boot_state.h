// The loader's only global variables: eight 32-bit words at the BSS start, in
// this order (boot_state.S lays them out, kastrel.ld checks the order).
#pragma once

#include <stdint.h>

// A word that holds an address: 32 bits on the board. Host builds of the same
// sources widen it to a host pointer so that tests can aim it at host buffers.
#if defined(KASTREL_HOST)
using address_word = uintptr_t;
#else
using address_word = uint32_t;
#endif

extern "C" {
extern uint32_t payload_left;      // stream bytes from payload_next up to the stream end
extern address_word payload_next;      // address of the next stream byte to read
extern uint32_t lzma_lc;           // literal context bits, 0 to 8
extern uint32_t lzma_lp;           // literal position bits, 0 to 4
extern uint32_t lzma_pb;           // position bits, 0 to 4
extern address_word lzma_probs;        // address of the probability table: the stack top
extern uint32_t kernel_size;       // unpacked kernel size, low half of the header's size
extern address_word kernel_load_addr;  // the kernel address
}
