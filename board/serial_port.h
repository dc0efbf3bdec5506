// The SoC's serial port as the loader may use it: 32-bit stores to the
// transmit register, 32-bit loads of the line status register. After each
// byte the transmitter stays busy for a few status reads, so that a store
// that does not wait for "transmitter empty" (bit 6) is caught; while busy
// the status shows bit 5 (holding register empty) alone, as a real 16550
// does, so that waiting on the wrong bit is caught too.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "board/board.h"

namespace kastrel::board {

inline constexpr uint32_t kSerialTransmit = 0x00;
inline constexpr uint32_t kSerialLineStatus = 0x14;
inline constexpr uint32_t kLineStatusEmpty = 0x60;  // transmitter and holding register empty
inline constexpr uint32_t kLineStatusBusy = 0x20;   // holding register empty, still shifting
inline constexpr unsigned kBusyReads = 3;

class SerialPort {
 public:
  // Starts busy: the boot ROM's last byte may still be on the line.
  SerialPort() = default;

  // An access at `offset` from the port base of `size` bytes. Returns the
  // value a load reads; sets `fault` when the access is not allowed.
  uint32_t load(uint32_t offset, unsigned size, FaultKind& fault);
  void store(uint32_t offset, unsigned size, uint32_t value, FaultKind& fault);

  // After the hand-off the kernel owns the port: it may set it up and use
  // any register; the transmitter is always ready and nothing faults.
  void hand_to_kernel() { kernel_owns_ = true; }

  std::function<void(uint8_t)> on_byte;
  const std::vector<uint8_t>& sent() const { return sent_; }
  // False while the last byte is still going out: a caller that did not wait
  // after its store.
  bool transmitter_empty() const { return busy_reads_left_ == 0; }
  uint64_t accesses() const { return accesses_; }

 private:
  static FaultKind check(uint32_t offset, unsigned size, uint32_t allowed_offset);

  void send(uint32_t value);

  bool kernel_owns_ = false;
  unsigned busy_reads_left_ = kBusyReads;
  std::vector<uint8_t> sent_;
  uint64_t accesses_ = 0;
};

}  // namespace kastrel::board
