// The serial console: polled byte output, the buffer writer and the
// printf-style format interpreter through which the loader prints everything.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {

// Sends bits 0-7 of `c` and returns once the port has sent it completely.
void uart_putc(uint32_t c);

// Sends `len` bytes of `buf`, each LF followed by a CR. A length of 0 or less
// sends nothing, and so does a one-byte buffer holding NUL (the end marker).
// `context` is ignored.
void console_write(uint32_t context, const char* buf, int32_t len);

// Formats `fmt` with one 32-bit word per directive and sends it in pieces of at
// most 256 bytes. A longer piece prints "fatal error in lp_Print!" and never
// returns.
void lp_Print(const char* fmt, va_list args);
void console_printf(const char* fmt, ...);

// Writes `value` in `base` (2, 8, 10 or 16) to `dest`, padded to `width`, and
// returns the field length. Nothing outside the field is written, and no size
// is tested: `dest` must hold the width, or 33 bytes when that is more.
int32_t format_number(char* dest, uint32_t value, uint32_t base, int32_t negative, int32_t width,
                      int32_t left_adjust, char pad, int32_t upper_case);
}
