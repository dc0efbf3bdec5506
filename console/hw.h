// Hardware access of the loader: 32-bit loads and stores to uncached KSEG1
// addresses, and the endless loop that ends a failed boot.
//
// The loader build reaches the hardware directly. The host build (KASTREL_HOST)
// compiles the same callers against a test double: a recording fake serial
// port, and a halt that leaves the test instead of spinning.
#pragma once

#include <stdint.h>

namespace kastrel::hw {

#if defined(KASTREL_HOST)

uint32_t read32(uint32_t address);
void write32(uint32_t address, uint32_t value);
[[noreturn]] void halt();

#else

inline uint32_t read32(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

inline void write32(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

// A branch to itself, interrupts already disabled by the entry routine.
[[noreturn]] inline void halt() {
  for (;;) {
    asm volatile("1: b 1b\n\t nop");
  }
}

#endif

}  // namespace kastrel::hw
