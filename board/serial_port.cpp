/*
 * Models the transmitter as a countdown: an accepted store sends its byte and refills the count,
 * and permitted status loads run it down until the port reads empty. Once the kernel owns the
 * port, the countdown is bypassed.
 */
#include "board/serial_port.h"

namespace kastrel::board {

namespace {
constexpr uint32_t kRegisterSlot = 4;
constexpr uint32_t kPortRegisters = 8;  // a 16550 with each register in its own word
}  // namespace

FaultKind SerialPort::check(uint32_t offset, unsigned size, uint32_t allowed_offset) {
  // Rounding down to the word tells a bad access from a wrong register: 0x16 lands in slot 0x14
  // and gives kSerialAccess, while 0x08 gives kSerialRegister.
  const uint32_t slot = offset & ~(kRegisterSlot - 1);
  if (slot != kSerialTransmit && slot != kSerialLineStatus)
    return slot < kPortRegisters * kRegisterSlot ? FaultKind::kSerialRegister
                                                 : FaultKind::kUnmapped;
  if (offset != allowed_offset || size != 4) return FaultKind::kSerialAccess;
  return FaultKind::kNone;
}

uint32_t SerialPort::load(uint32_t offset, unsigned size, FaultKind& fault) {
  ++accesses_;
  if (kernel_owns_) {
    fault = offset < kPortRegisters * kRegisterSlot ? FaultKind::kNone : FaultKind::kUnmapped;
    return (offset & ~(kRegisterSlot - 1)) == kSerialLineStatus ? kLineStatusEmpty : 0;
  }
  fault = check(offset, size, kSerialLineStatus);
  if (fault != FaultKind::kNone) return 0;
  if (busy_reads_left_ == 0) return kLineStatusEmpty;
  // After a store, three loads return busy and the fourth returns empty.
  --busy_reads_left_;
  return kLineStatusBusy;
}

void SerialPort::store(uint32_t offset, unsigned size, uint32_t value, FaultKind& fault) {
  ++accesses_;
  if (kernel_owns_) {
    fault = offset < kPortRegisters * kRegisterSlot ? FaultKind::kNone : FaultKind::kUnmapped;
    if (offset == kSerialTransmit) send(value);
    return;
  }
  fault = check(offset, size, kSerialTransmit);
  if (fault != FaultKind::kNone) return;
  // A store refused here sends nothing and leaves the count unchanged.
  if (busy_reads_left_ != 0) {
    fault = FaultKind::kSerialBusy;
    return;
  }
  send(value);
  busy_reads_left_ = kBusyReads;
}

void SerialPort::send(uint32_t value) {
  const uint8_t byte = static_cast<uint8_t>(value);
  sent_.push_back(byte);
  // Calling an empty std::function throws, so the callback stays optional.
  if (on_byte) on_byte(byte);
}

}  // namespace kastrel::board
