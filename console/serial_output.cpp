// Polled output on the UART, one byte at a time.
#include "console/console.h"
#include "console/hw.h"
#include "console/serial_registers.h"

namespace {

void wait_transmitter_empty() {
  while ((kastrel::hw::read32(kastrel::serial::kLineStatus) & kastrel::serial::kTransmitterEmpty) ==
         0) {
  }
}

}  // namespace

// Waiting before the store lets whatever the boot ROM sent last finish; waiting
// after it means a returned call has left the port, so nothing is lost when the
// loader jumps to the kernel.
extern "C" void uart_putc(uint32_t c) {
  wait_transmitter_empty();
  kastrel::hw::write32(kastrel::serial::kTransmit, c);
  wait_transmitter_empty();
}

extern "C" void console_write(uint32_t /*context*/, const char* buf, int32_t len) {
  // Every format ends with a one-byte NUL buffer; it marks the end, not a byte.
  if (len == 1 && buf[0] == '\0') return;
  for (int32_t i = 0; i < len; ++i) {
    const auto byte = static_cast<unsigned char>(buf[i]);
    uart_putc(byte);
    if (byte == '\n') uart_putc('\r');
  }
}
