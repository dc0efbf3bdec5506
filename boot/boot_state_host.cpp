// Host builds: the eight BSS words as plain globals, for the tests of the
// payload stream reader and the kernel unpacking.
#include "boot/boot_state.h"

extern "C" {
uint32_t payload_left;
address_word payload_next;
uint32_t lzma_lc;
uint32_t lzma_lp;
uint32_t lzma_pb;
address_word lzma_probs;
uint32_t kernel_size;
address_word kernel_load_addr;
}
