#include "boot/kernel_unpack.h"

#include "boot/boot_state.h"
#include "boot/link_symbols.h"
#include "boot/lzma_unpack.h"
#include "boot/memory_map.h"

bool kernel_unpack(uint32_t size) {
  const uint32_t lc = lzma_lc;
  const uint32_t lp = lzma_lp;
  const uint32_t pb = lzma_pb;
  const auto* input = reinterpret_cast<const uint8_t*>(payload_next);
  const uint32_t input_len = payload_left;

  auto* table = reinterpret_cast<uint32_t*>(kastrel_stack_top);
  lzma_probs = reinterpret_cast<address_word>(table);

  // A damaged header: no kernel at all (whose start would then be the loaded
  // image, the loader itself), or one that would overwrite the loader while
  // it runs.
  if (size == 0 || size > kastrel::kMaxKernelSize) return false;

  return lzma_unpack(table, lc, lp, pb, input, input_len, kastrel::kernel_base(), size) ==
         UnpackResult::success;
}
