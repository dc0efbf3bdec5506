// The regions that the link script fixes on the board, as host arrays: the
// probability table's room from the stack top (large enough for lc + lp = 12)
// and the kernel range.
#include <cstdint>

#include "boot/memory_map.h"

extern "C" {
alignas(4) unsigned char kastrel_stack_top[4 * kastrel::probability_table_entries(8, 4)];
alignas(4) unsigned char kastrel_host_kernel[16 << 20];
}
