// format_number against a table of fields, with guard bytes on both sides of
// the destination to show that nothing outside the field is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"

namespace {

// Inputs in the order format_number takes them, then the expected field. The value is a magnitude
// and the sign a separate flag, so 2147483648 with negative set gives "-2147483648" without
// needing a signed value.
struct NumberCase {
  uint32_t value;
  uint32_t base;
  int32_t negative;
  int32_t width;
  int32_t left_adjust;
  char pad;
  int32_t upper_case;
  std::string field;
};

// The sign counts in the width and comes before zero padding: 42, negative, width 6 gives "-",
// three zeros and "42". Left adjustment fills with spaces even when pad is '0', and a width that
// is negative or too small adds nothing.
const NumberCase kNumberCases[] = {
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {255, 16, 0, 0, 0, ' ', 1, "FF"},
    {255, 16, 0, 0, 0, ' ', 0, "ff"},
    {42, 10, 1, 6, 0, '0', 0, "-00042"},
    {42, 10, 1, 6, 0, ' ', 0, "   -42"},
    {42, 10, 0, 5, 1, ' ', 0, "42   "},
    {42, 10, 0, 5, 1, '0', 0, "42   "},
    {42, 10, 1, 5, 1, '0', 0, "-42  "},
    {42, 10, 0, 6, 0, '0', 0, "000042"},
    {42, 10, 1, 4, 0, '0', 0, "-042"},
    {42, 10, 1, 3, 0, '0', 0, "-42"},
    {123, 10, 0, 2, 0, ' ', 0, "123"},
    {123, 10, 1, 2, 0, '0', 0, "-123"},
    {7, 10, 0, -5, 0, ' ', 0, "7"},
    {7, 10, 0, -5, 1, '0', 0, "7"},
    {7, 10, 1, INT32_MIN, 0, '0', 0, "-7"},
    {0, 10, 1, 0, 0, '0', 0, "-0"},
    {0xABC, 16, 0, 6, 0, '0', 1, "000ABC"},
    {0xABC, 16, 0, 6, 1, '0', 1, "ABC   "},
    {255, 8, 0, 0, 0, ' ', 0, "377"},
    {5, 2, 0, 8, 0, '0', 0, "00000101"},
    {0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
    {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
    {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {0xFFFFFFFF, 16, 0, 0, 0, ' ', 0, "ffffffff"},
    {2147483648u, 10, 1, 0, 0, ' ', 0, "-2147483648"},
    {0x80001000, 16, 0, 8, 0, '0', 0, "80001000"},
    {42, 10, 0, 256, 0, ' ', 0, std::string(254, ' ') + "42"},
    {42, 10, 1, 256, 0, '0', 0, "-" + std::string(253, '0') + "42"},
};

TEST(NumberRenderer, WritesExactlyTheField) {
  constexpr size_t kGuard = 16;
  constexpr char kGuardByte = '\xA5';
  for (const NumberCase& c : kNumberCases) {
    SCOPED_TRACE(c.field);
    // The longest field in the table is 256 characters, so 16 guard bytes remain on each side even
    // for that one.
    std::vector<char> buffer(kGuard + 256 + kGuard, kGuardByte);
    char* dest = buffer.data() + kGuard;

    const int32_t length = format_number(dest, c.value, c.base, c.negative, c.width, c.left_adjust,
                                         c.pad, c.upper_case);

    ASSERT_EQ(length, static_cast<int32_t>(c.field.size()));
    EXPECT_EQ(std::string(dest, c.field.size()), c.field);
    // The byte right after the field is checked too, so a terminating NUL would fail the test: the
    // caller gets the length and no string end.
    for (size_t i = 0; i < buffer.size(); ++i) {
      const bool in_field = i >= kGuard && i < kGuard + c.field.size();
      if (!in_field) {
        ASSERT_EQ(buffer[i], kGuardByte) << "byte " << i << " outside the field";
      }
    }
  }
}

}  // namespace
