// The boot image file, field by field, for every remainder of S modulo 4 and
// for the board image's size.
#include "image/elf_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image_test_support.h"

namespace kastrel::image {
namespace {

using testing::le16;
using testing::le32;

Bytes numbered_image(uint32_t size) {
  Bytes image(size);
  // 7 is odd, so the pattern repeats only after 256 bytes and neighbouring bytes differ; a segment
  // copied from a slightly wrong offset fails the comparison.
  for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  return image;
}

struct Field {
  const char* what;
  size_t offset;
  int width;  // 1, 2 or 4 bytes
  uint32_t value;
};

// A width other than 1 or 2 is read as four bytes.
uint32_t read_field(const Bytes& file, const Field& f) {
  if (f.width == 1) return file.at(f.offset);
  if (f.width == 2) return le16(file, f.offset);
  return le32(file, f.offset);
}

// The checks are non-fatal, so one run reports every wrong field.
void expect_fields(const Bytes& file, const std::vector<Field>& fields) {
  for (const Field& f : fields)
    EXPECT_EQ(read_field(file, f), f.value) << f.what << " at 0x" << std::hex << f.offset;
}

// Covers from up to but not including to, so an empty range passes. The assertion stops at the
// first non-zero byte and leaves only this helper; the calling test continues.
void expect_zeros(const Bytes& file, size_t from, size_t to, const char* what) {
  for (size_t i = from; i < to; ++i) ASSERT_EQ(file.at(i), 0) << what << " at 0x" << std::hex << i;
}

class WrapperBySize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WrapperBySize, WritesEveryTableAsLaidOut) {
  const uint32_t S = GetParam();
  // A is the segment's end rounded up to a multiple of 4, where the symbol table starts: S =
  // 0x1801 ends at 0x2801 and gives A = 0x2804.
  const uint32_t A = (0x1000 + S + 3) / 4 * 4;
  const Bytes image = numbered_image(S);
  const Bytes file = wrap_boot_image(image);

  // 412 is 96 bytes of symbols, 81 and 33 of string tables, 2 of padding and 5 * 40 of section
  // headers. Fatal, because later checks index the file without bounds checks.
  ASSERT_EQ(file.size(), A + 412u);
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(file.data(), ident, 16), 0);

  expect_fields(file, {
                          {"type", 0x10, 2, 2},
                          {"machine", 0x12, 2, 8},
                          {"version", 0x14, 4, 1},
                          {"entry", 0x18, 4, 0x80001000},
                          {"phoff", 0x1C, 4, 0x34},
                          {"shoff", 0x20, 4, A + 212},
                          {"flags", 0x24, 4, 0},
                          {"ehsize", 0x28, 2, 52},
                          {"phentsize", 0x2A, 2, 32},
                          {"phnum", 0x2C, 2, 1},
                          {"shentsize", 0x2E, 2, 40},
                          {"shnum", 0x30, 2, 5},
                          {"shstrndx", 0x32, 2, 4},
                          {"p_type", 0x34, 4, 1},
                          {"p_offset", 0x38, 4, 0x1000},
                          {"p_vaddr", 0x3C, 4, 0x80001000},
                          {"p_paddr", 0x40, 4, 0x80001000},
                          {"p_filesz", 0x44, 4, S},
                          {"p_memsz", 0x48, 4, S},
                          {"p_flags", 0x4C, 4, 5},
                          {"p_align", 0x50, 4, 0x1000},
                      });
  // The program header at 0x34 is 32 bytes long and so ends at 0x54.
  expect_zeros(file, 0x54, 0x1000, "gap before the segment");
  EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + 0x1000)) << "segment bytes";
  // The outer % 4 turns a padding of 4 into 0 when S is already a multiple of 4.
  EXPECT_EQ(A - (0x1000 + S), (4 - S % 4) % 4) << "padding after the segment";
  expect_zeros(file, 0x1000 + S, A, "padding after the segment");

  // .symtab: name, value, size, info, other, section index.
  struct Symbol {
    uint32_t name, value;
    uint8_t info;
    uint16_t section;
  };
  // Names are offsets into the string table below. Info 0x03 marks a local section symbol and 0x10
  // a global one without a type. Section 0xFFF1 means an absolute value: that symbol holds the
  // size S, not an address.
  const Symbol symbols[6] = {{0, 0, 0x00, 0},           {0, 0x80001000, 0x03, 1},
                             {1, 0x80001000, 0x10, 1},  {9, S, 0x10, 0xFFF1},
                             {33, 0x80001000, 0x10, 1}, {58, 0x80001000 + S, 0x10, 1}};
  for (int i = 0; i < 6; ++i) {
    size_t at = A + 16 * i;
    SCOPED_TRACE("symbol " + std::to_string(i));
    EXPECT_EQ(le32(file, at), symbols[i].name);
    EXPECT_EQ(le32(file, at + 4), symbols[i].value);
    EXPECT_EQ(le32(file, at + 8), 0u);
    EXPECT_EQ(file[at + 12], symbols[i].info);
    EXPECT_EQ(file[at + 13], 0);
    EXPECT_EQ(le16(file, at + 14), symbols[i].section);
  }

  // The explicit lengths are needed because the tables contain NUL bytes, at which a plain C
  // string would end. Name offsets follow from them: "startup" at 1 takes 8 bytes with its NUL, so
  // the next name is at 9.
  const std::string strtab(
      "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
  const std::string shstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
  EXPECT_EQ(std::string(file.begin() + A + 96, file.begin() + A + 177), strtab);
  EXPECT_EQ(std::string(file.begin() + A + 177, file.begin() + A + 210), shstrtab);
  // The tables end at A + 210; two zero bytes bring the section headers back to a multiple of 4.
  expect_zeros(file, A + 210, A + 212, "two bytes before the section headers");

  // Section headers: name, type, flags, address, offset, size, link, info, align, entsize.
  const uint32_t sections[5][10] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                    {27, 1, 6, 0x80001000, 0x1000, S, 0, 0, 1, 0},
                                    {1, 2, 0, 0, A, 96, 3, 2, 4, 16},
                                    {9, 3, 0, 0, A + 96, 81, 0, 0, 1, 0},
                                    {17, 3, 0, 0, A + 177, 33, 0, 0, 1, 0}};
  for (int i = 0; i < 5; ++i)
    for (int f = 0; f < 10; ++f)
      EXPECT_EQ(le32(file, A + 212 + 40 * i + 4 * f), sections[i][f])
          << "section " << i << " field " << f;
}

// One size for each remainder modulo 4.
INSTANTIATE_TEST_SUITE_P(RemaindersOfFour, WrapperBySize,
                         ::testing::Values(0x1800u, 0x1801u, 0x1802u, 0x1803u),
                         [](const auto& info) { return "S_" + std::to_string(info.param); });

TEST(WrapperBoardImage, MatchesTheBoardFileLayout) {
  // 0x1000 + S is 0x4E6609, which rounds up to 0x4E660C; adding 412 gives the file size of
  // 5138344, and adding 212 the section headers at 0x4E66E0.
  const uint32_t S = 0x4E5609;
  // The fill is non-zero, so segment bytes cannot pass for the zero padding after them.
  const Bytes file = wrap_boot_image(Bytes(S, 0xA5));

  EXPECT_EQ(file.size(), 5138344u);
  EXPECT_EQ(symbol_table_offset(S), 0x4E660Cu);
  EXPECT_EQ(section_headers_offset(S), 0x4E66E0u);
  expect_zeros(file, 0x4E6609, 0x4E660C, "three bytes after the segment");

  // The 52-byte ELF header and the 32-byte program header, compared as raw bytes and so
  // independently of the le16 and le32 helpers.
  const uint8_t first_84[84] = {
      0x7F, 0x45, 0x4C, 0x46, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
      0x34, 0x00, 0x00, 0x00, 0xE0, 0x66, 0x4E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x00,
      0x20, 0x00, 0x01, 0x00, 0x28, 0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x10, 0x00, 0x80, 0x09, 0x56,
      0x4E, 0x00, 0x09, 0x56, 0x4E, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(file.data(), first_84, sizeof first_84), 0);
  // Symbol 5, value field at + 4: 0x80001000 + 0x4E5609 = 0x804E6609, the end before padding.
  EXPECT_EQ(le32(file, 0x4E660C + 5 * 16 + 4), 0x804E6609u) << "_binary_loader_bin_end";
}

}  // namespace
}  // namespace kastrel::image
