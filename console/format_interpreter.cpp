// The printf-style interpreter behind every message of the loader. Literal text
// goes out straight from the format; each directive's field is built in one
// 256-byte stack buffer and sent by itself.
#include "console/console.h"
#include "console/hw.h"

namespace {

constexpr int32_t kFieldSize = 256;

constexpr char kFatalMessage[] = "fatal error in lp_Print!";
constexpr int32_t kFatalMessageLength = sizeof(kFatalMessage) - 1;
static_assert(kFatalMessageLength == 24);

// The writer sends nothing for a one-byte buffer holding NUL: every output is
// closed with one.
constexpr char kEndMarker[] = "";

[[noreturn]] void fatal_stop() {
  console_write(0, kFatalMessage, kFatalMessageLength);
  kastrel::hw::halt();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void fill(char* from, char* to, char c) {
  while (from < to) *from++ = c;
}

// Length of `text`, counted no further than one byte past the field buffer:
// that is enough to know that it does not fit.
int32_t bounded_length(const char* text) {
  int32_t length = 0;
  while (length <= kFieldSize && text[length] != '\0') ++length;
  return length;
}

// One character, with spaces up to `width`. A negative width gives a negative
// length when left-adjusted, which the writer sends as nothing; right-adjusted,
// the character stands alone, as numbers and strings do.
int32_t character_field(char* field, char c, int32_t width, bool left_adjust) {
  int32_t length;
  if (left_adjust) {
    length = width == 0 ? 1 : width;
  } else {
    length = width > 1 ? width : 1;
  }
  if (length > 0) {
    fill(field, field + length, ' ');
    field[left_adjust ? 0 : length - 1] = c;
  }
  return length;
}

// The whole string, never cut, with spaces up to `width`.
int32_t string_field(char* field, const char* text, int32_t text_length, int32_t width,
                     bool left_adjust) {
  const int32_t length = text_length < width ? width : text_length;
  char* text_start = left_adjust ? field : field + (length - text_length);
  fill(field, field + length, ' ');
  for (int32_t i = 0; i < text_length; ++i) text_start[i] = text[i];
  return length;
}

int32_t number_field(char* field, char conversion, uint32_t word, int32_t width, bool left_adjust,
                     char pad) {
  uint32_t base = 10;
  if (conversion == 'b') {
    base = 2;
  } else if (conversion == 'o' || conversion == 'O') {
    base = 8;
  } else if (conversion == 'x' || conversion == 'X') {
    base = 16;
  }
  // The renderer takes a magnitude; 0x80000000 negates to itself and still
  // reads right as unsigned.
  const bool negative = (conversion == 'd' || conversion == 'D') && static_cast<int32_t>(word) < 0;
  const uint32_t value = negative ? 0u - word : word;
  return format_number(field, value, base, negative, width, left_adjust, pad, conversion == 'X');
}

}  // namespace

extern "C" void lp_Print(const char* fmt, va_list args) {
  char field[kFieldSize];

  for (;;) {
    const char* run = fmt;
    while (*fmt != '\0' && *fmt != '%') ++fmt;
    const int32_t run_length = static_cast<int32_t>(fmt - run);
    if (run_length > kFieldSize) fatal_stop();
    console_write(0, run, run_length);
    if (*fmt == '\0') {
      console_write(0, kEndMarker, 1);
      return;
    }

    ++fmt;                   // the '%'
    if (*fmt == 'l') ++fmt;  // all arguments are 32 bits wide already
    bool left_adjust = false;
    if (*fmt == '-') {
      left_adjust = true;
      ++fmt;
    }
    char pad = ' ';
    if (*fmt == '0') {
      pad = '0';
      ++fmt;
    }
    // Digits beyond 2^31 wrap around to a negative width, which fills nothing.
    uint32_t digits_value = 0;
    while (is_digit(*fmt)) digits_value = digits_value * 10 + static_cast<uint32_t>(*fmt++ - '0');
    const auto width = static_cast<int32_t>(digits_value);
    if (*fmt == '.') {
      ++fmt;
      while (is_digit(*fmt)) ++fmt;  // a precision changes nothing
    }

    // Each field is refused before it is built, so that nothing lands past the
    // buffer; a number's own digits and sign never take more than 33 bytes.
    int32_t length;
    switch (*fmt) {
      case '\0':
        continue;  // the format ended inside the directive
      case 'c':
        if (width > kFieldSize) fatal_stop();
        length =
            character_field(field, static_cast<char>(va_arg(args, uint32_t)), width, left_adjust);
        break;
      case 's': {
        // On the target a pointer is one 32-bit word like any other argument.
        const char* text = va_arg(args, const char*);
        const int32_t text_length = bounded_length(text);
        if (width > kFieldSize || text_length > kFieldSize) fatal_stop();
        length = string_field(field, text, text_length, width, left_adjust);
        break;
      }
      case 'b':
      case 'o':
      case 'O':
      case 'u':
      case 'U':
      case 'x':
      case 'X':
      case 'd':
      case 'D':
        if (width > kFieldSize) fatal_stop();
        length = number_field(field, *fmt, va_arg(args, uint32_t), width, left_adjust, pad);
        break;
      default:
        // Not a conversion: the byte itself, from the format.
        console_write(0, fmt++, 1);
        continue;
    }
    console_write(0, field, length);
    ++fmt;
  }
}

extern "C" void console_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  lp_Print(fmt, args);
  va_end(args);
}
