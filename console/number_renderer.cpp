// Renders one number as a padded field, built back to front in the caller's
// buffer and reversed in place, so no scratch space is needed.
#include "console/console.h"

namespace {

void fill(char* from, char* to, char c) {
  while (from < to) *from++ = c;
}

void reverse(char* first, char* last) {
  while (first < last) {
    const char t = *first;
    *first++ = *last;
    *last-- = t;
  }
}

}  // namespace

extern "C" int32_t format_number(char* dest, uint32_t value, uint32_t base, int32_t negative,
                                 int32_t width, int32_t left_adjust, char pad, int32_t upper_case) {
  const char letter_base = upper_case ? 'A' : 'a';
  int32_t rendered = 0;
  do {
    const uint32_t digit = value % base;
    value /= base;
    dest[rendered++] = static_cast<char>(digit < 10 ? '0' + digit : letter_base + (digit - 10));
  } while (value != 0);
  if (negative) dest[rendered++] = '-';

  const int32_t length = rendered < width ? width : rendered;
  if (left_adjust) {
    // The pad character only fills in front of a number, never behind it.
    fill(dest + rendered, dest + length, ' ');
    reverse(dest, dest + rendered - 1);
  } else if (negative && pad == '0') {
    // The sign goes in front of the zeros: overwrite it, then put it last.
    fill(dest + rendered - 1, dest + length - 1, '0');
    dest[length - 1] = '-';
    reverse(dest, dest + length - 1);
  } else {
    fill(dest + rendered, dest + length, pad);
    reverse(dest, dest + length - 1);
  }
  return length;
}
