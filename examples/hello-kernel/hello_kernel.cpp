// A tiny stand-in kernel: prints the boot arguments it received and a checksum
// of its own image on the serial port, then halts. The end-to-end tests
// compare both lines with what they gave the board and the image they built.
#include <stdint.h>

#include "examples/hello-kernel/image_checksum.h"

extern "C" {
extern const uint32_t hello_image_size;  // patched by hello-kernel-pad
extern const unsigned char _start[];
}

namespace {

constexpr uint32_t kTransmit = 0xBE000C00u;
constexpr uint32_t kLineStatus = 0xBE000C14u;
constexpr uint32_t kTransmitterEmpty = 0x40;

void put(char c) {
  auto* lsr = reinterpret_cast<volatile uint32_t*>(kLineStatus);
  while (!(*lsr & kTransmitterEmpty)) {
  }
  *reinterpret_cast<volatile uint32_t*>(kTransmit) = static_cast<unsigned char>(c);
  while (!(*lsr & kTransmitterEmpty)) {
  }
}

void print(const char* s) {
  for (; *s; ++s) {
    put(*s);
    if (*s == '\n') put('\r');
  }
}

void print_hex(uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xF]);
}

}  // namespace

extern "C" [[noreturn]] void hello_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t args[4] = {a0, a1, a2, a3};
  print("hello-kernel: ");
  for (int i = 0; i < 4; ++i) {
    print(i ? " a" : "a");
    put(static_cast<char>('0' + i));
    put('=');
    print_hex(args[i]);
  }
  print("\nhello-kernel: image ");
  print_hex(hello_image_size);
  print(" bytes, checksum ");
  print_hex(kastrel::hello::image_checksum(_start, hello_image_size));
  print("\n");
  for (;;) asm volatile("1: b 1b\n\t nop");
}
