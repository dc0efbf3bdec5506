// The loader's run-time memory map. Every address follows from the size S of
// the boot image (code, strings and payload stream), which the link fixes:
//
//   0x80000000  +--------------------------+
//               | untouched (4 KiB)        |
//   0x80001000  +--------------------------+ load address = kernel address
//               | loaded image, then the   |
//               | unpacked kernel          |
//               :                          :
//   0x82000000  +--------------------------+ link address
//               | code, strings            |
//               | payload stream           |
//   image end   +--------------------------+ link address + S
//               | gap up to 32-byte bound  |
//               | reserve (512 KiB)        |
//   BSS start   +--------------------------+
//               | eight 32-bit words       |
//   BSS end     +--------------------------+ stack bottom
//               | stack (8 KiB)            |
//   stack top   +--------------------------+ initial sp = stack top - 16
//               | LZMA probability table   |
//               +--------------------------+
//
// The link script (kastrel.ld) applies the same rules; the tests check that
// both agree. This header is shared by the loader and the host tools.
#pragma once

#include <stdint.h>

namespace kastrel {

inline constexpr uint32_t kLoadAddress = 0x80001000u;    // where the boot ROM puts the image
inline constexpr uint32_t kKernelAddress = 0x80001000u;  // where the kernel is unpacked and entered
inline constexpr uint32_t kLinkAddress = 0x82000000u;    // where the loader runs once moved
inline constexpr uint32_t kReserveSize = 0x80000u;       // room between the image and the BSS
inline constexpr uint32_t kReserveAlign = 32;
inline constexpr uint32_t kBssWords = 8;
inline constexpr uint32_t kBssSize = kBssWords * 4;
inline constexpr uint32_t kStackSize = 0x2000u;
inline constexpr uint32_t kStackPointerGap = 16;  // initial sp lies this far below the stack top
inline constexpr uint32_t kCacheLine = 32;

inline constexpr uint32_t kSerialBase = 0xBE000C00u;  // KSEG1, physical 0x1E000C00

// The kernel must end at or below the running loader.
inline constexpr uint32_t kMaxKernelSize = kLinkAddress - kKernelAddress;  // 33,550,336
// The relocated range (S aligned to 32, plus the reserve) must fit below the
// link address, so that the copy's source and destination stay apart.
inline constexpr uint32_t kMaxImageSize = kMaxKernelSize - kReserveSize;  // 33,026,048

inline constexpr uint32_t kseg0_to_physical(uint32_t address) { return address - 0x80000000u; }

// Number of 32-bit counters in the LZMA probability table.
inline constexpr uint32_t probability_table_entries(uint32_t lc, uint32_t lp) {
  return 1846u + (768u << (lc + lp));
}

struct Layout {
  uint32_t stream_end;     // = image end
  uint32_t reserve_start;  // image end aligned up to 32
  uint32_t bss_start;
  uint32_t bss_end;        // = stack bottom
  uint32_t stack_top;      // = probability table base
  uint32_t initial_sp;

  // The relocated range runs from the link address up to the BSS start.
  constexpr uint32_t relocated_size() const { return bss_start - kLinkAddress; }
  constexpr uint32_t table_end(uint32_t lc, uint32_t lp) const {
    return stack_top + 4u * probability_table_entries(lc, lp);
  }
};

inline constexpr Layout layout_for_image_size(uint32_t image_size) {
  Layout l{};
  l.stream_end = kLinkAddress + image_size;
  l.reserve_start = (l.stream_end + kReserveAlign - 1) & ~(kReserveAlign - 1);
  l.bss_start = l.reserve_start + kReserveSize;
  l.bss_end = l.bss_start + kBssSize;
  l.stack_top = l.bss_end + kStackSize;
  l.initial_sp = l.stack_top - kStackPointerGap;
  return l;
}

}  // namespace kastrel
