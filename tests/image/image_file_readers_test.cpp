// The binutils readers accept a built boot image file and see what the board
// expects: one segment, one .text at the load address, the entry routine first.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "image/elf_reader.h"
#include "image/image_build.h"
#include "image/temporary_directory.h"
#include "image_test_support.h"

namespace kastrel::image {
namespace {

// Builds one boot image for the whole suite, writes it to boot.elf, then runs readelf or objdump
// on that file and matches their printed text. The expected numbers come from the ImageFile kept
// in memory, so the tools' view is checked against what the builder says it made. The tests only
// read the shared directory, image and path, so they can run in any order once the suite setup is
// done.
class BuiltImageFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TemporaryDirectory;
    image_ = new ImageFile(build_image_file(testing::kernel_like_bytes(200000), "kernel.bin", {},
                                            testing::test_tools()));
    path_ = directory_->file("boot.elf");
    write_file_atomically(path_, image_->file, "output");
  }
  static void TearDownTestSuite() {
    delete image_;
    delete directory_;
  }

  // EXPECT rather than ASSERT, because ASSERT can only return from void functions: a failing
  // program is recorded with its output, and the caller still gets the text.
  static std::string run(const std::vector<std::string>& argv) {
    ProgramResult result = run_program(argv);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

  static TemporaryDirectory* directory_;
  static ImageFile* image_;
  static std::string path_;
};

TemporaryDirectory* BuiltImageFile::directory_;
ImageFile* BuiltImageFile::image_;
std::string BuiltImageFile::path_;

// A default-constructed sregex_iterator is the end mark, so the distance between the two is the
// number of non-overlapping matches, 0 when there are none.
size_t count_matches(const std::string& text, const std::regex& pattern) {
  return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                       std::sregex_iterator());
}

TEST_F(BuiltImageFile, ReadelfSeesOneSegmentAndOneTextAtTheLoadAddress) {
  std::string out = run({testing::readelf_path(), "-hlS", "--wide", path_});
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;

  std::ostringstream size;
  size << std::hex << image_->boot_image.size();
  EXPECT_EQ(count_matches(out, std::regex(R"(\n  LOAD )")), 1u) << out;
  // File size and memory size must both equal the boot image size; "0x0*" takes up the zero
  // padding, so a size of 1a2b0 also matches a printed 0x01a2b0.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n  LOAD +0x001000 0x80001000 0x80001000 0x0*)" +
                                                size.str() + " 0x0*" + size.str() + " R E 0x1000")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\] \.text +PROGBITS +80001000 001000 0*)" +
                                                size.str() + " 00 +AX +0 +0 +1\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Entry point address: +0x80001000)"))) << out;
  for (const char* name : {".symtab", ".strtab", ".shstrtab"})
    EXPECT_NE(out.find(std::string("] ") + name), std::string::npos) << name;
}

TEST_F(BuiltImageFile, ReadelfSeesTheFourSymbols) {
  std::string out = run({testing::readelf_path(), "-s", "--wide", path_});
  const uint32_t S = static_cast<uint32_t>(image_->boot_image.size());
  char end[16], size[16];
  // The end symbol is one past the last byte: S = 0x8000 would give 80009000.
  std::snprintf(end, sizeof end, "%08x", 0x80001000u + S);
  std::snprintf(size, sizeof size, "%08x", S);
  struct Expected {
    const char* name;
    std::string value, section;
  } symbols[] = {{"startup", "80001000", "1"},
                 {"_binary_loader_bin_start", "80001000", "1"},
                 {"_binary_loader_bin_end", end, "1"},
                 {"_binary_loader_bin_size", size, "ABS"}};
  for (const Expected& s : symbols)
    EXPECT_TRUE(std::regex_search(out, std::regex(s.value + " +0 NOTYPE +GLOBAL DEFAULT +" +
                                                  s.section + " " + s.name + "\n")))
        << s.name << "\n"
        << out;
}

TEST_F(BuiltImageFile, ObjdumpStartsTextWithTheEntryRoutine) {
  ElfFile linked(image_->linked_elf, "linked image");
  const ElfSection* text = linked.section(".text");
  ASSERT_NE(text, nullptr);
  std::optional<uint32_t> startup = linked.symbol("startup");
  ASSERT_TRUE(startup);
  // Turns the symbol's address into a file offset: the distance from the start of .text, added to
  // where .text lies in the linked ELF.
  uint32_t first_word = testing::le32(linked.bytes(), text->offset + (*startup - text->address));

  std::string out = run({testing::objdump_path(), "-d", "--stop-address=0x80001008", path_});
  char expected[32];
  // le32 puts the bytes in the order in which objdump prints a little-endian instruction word.
  std::snprintf(expected, sizeof expected, "80001000:\t%08x \t", first_word);
  EXPECT_NE(out.find(expected), std::string::npos) << "want " << expected << "\n" << out;
}

}  // namespace
}  // namespace kastrel::image
