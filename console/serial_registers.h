// The two registers of the SoC's UART that the console uses, reached through
// KSEG1 (uncached) at physical 0x1E000C00. Each register sits in its own 32-bit
// slot and is only ever accessed as a whole word.
#pragma once

#include <stdint.h>

namespace kastrel::serial {

inline constexpr uint32_t kPortBase = 0xBE000C00u;
inline constexpr uint32_t kTransmit = kPortBase + 0x00;    // store only: bits 0-7 are sent
inline constexpr uint32_t kLineStatus = kPortBase + 0x14;  // load only

// Set once the transmitter has nothing left: no byte waiting and none on the
// line. Bit 5 (holding register empty) would let the next byte overtake.
inline constexpr uint32_t kTransmitterEmpty = 0x40;

}  // namespace kastrel::serial
