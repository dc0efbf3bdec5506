// The boot ROM's refusals: files it cannot boot never run.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "board_test_support.h"

namespace kastrel::board {
namespace {

// Takes the bootable `registers` program, damages a copy of its bytes in one way per case, and
// checks that boot() refuses it with the expected reason before an instruction runs. The put and
// get helpers patch little-endian header fields in place, and refusals() supplies the damage
// functions that the parameterized test applies. A separate test leaves the file intact and passes
// an impossible stream offset instead.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(&f[at], &v, 4); }
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { memcpy(&f[at], &v, 2); }
uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  memcpy(&v, &f[at], 4);
  return v;
}

// Byte offsets in the 32-bit ELF header of the program header table's offset, the number of its
// entries and the entry point.
constexpr size_t kPhOff = 0x1C, kPhNum = 0x2C, kEntry = 0x18;

struct RefusalCase {
  const char* name;
  // Gets the whole file by reference, so it may shorten or empty it as well as change bytes.
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;  // a part of the refusal
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BootRomRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BootRomRefusals, RefuseTheFileWithItsReason) {
  std::vector<uint8_t> file = testing::program("registers");
  // Makes sure the program was read: a missing file gives an empty vector, and the patches below
  // would then write out of bounds.
  ASSERT_GT(file.size(), 0x60u);
  GetParam().damage(file);
  const BootResult r = boot(file);
  EXPECT_EQ(r.outcome, Outcome::kBadImage);
  EXPECT_NE(r.message.find(GetParam().message), std::string::npos) << r.message;
  EXPECT_EQ(r.figures.total_instructions(), 0u);
}

std::vector<RefusalCase> refusals() {
  // Finds the first program header through the file's own header. The lambdas that use it capture
  // it by copy, because they outlive this function.
  auto ph = [](std::vector<uint8_t>& f) { return get32(f, kPhOff); };
  return {
      {"Empty", [](auto& f) { f.clear(); }, "not an ELF file"},
      {"NotElf", [](auto& f) { f[1] = 'X'; }, "not an ELF file"},
      {"TruncatedHeader", [](auto& f) { f.resize(40); }, "truncated ELF header"},
      {"Class64", [](auto& f) { f[4] = 2; }, "ELF class 2 is not 1"},
      {"BigEndian", [](auto& f) { f[5] = 2; }, "ELF data encoding 2 is not 1"},
      {"MachineMipsRs3Le", [](auto& f) { put16(f, 0x12, 10); }, "ELF machine 10 is not 8"},
      {"Relocatable", [](auto& f) { put16(f, 0x10, 1); }, "ELF type 1 is not 2"},
      {"NoLoadableSegment", [=](auto& f) { put32(f, ph(f), 4); }, "0 loadable segments"},
      {"TwoLoadableSegments",
       [=](auto& f) {
         // The first header is copied into the next 32-byte slot, so both entries counted are
         // loadable.
         put16(f, kPhNum, 2);
         memcpy(&f[ph(f) + 32], &f[ph(f)], 32);
       },
       "2 loadable segments"},
      {"ProgramHeadersPastTheEnd", [](auto& f) { put32(f, kPhOff, 0xFFFFFF00u); },
       "program header table"},
      {"SegmentPastTheEnd", [=](auto& f) { put32(f, ph(f) + 0x10, 0x100000); }, "run past the end"},
      {"SegmentBelowKseg0",
       [=](auto& f) {
         // The entry moves along with the segment's virtual address; otherwise the entry would lie
         // outside the segment, a second reason to refuse the file.
         put32(f, ph(f) + 0x08, 0x00001000);
         put32(f, kEntry, 0x00001000);
       },
       "lies outside RAM"},
      {"SegmentBeyondRam",
       [=](auto& f) {
         // The start is the last word below 0x84000000, so a segment longer than 4 bytes runs past
         // that address.
         put32(f, ph(f) + 0x08, 0x83FFFFFC);
         put32(f, kEntry, 0x83FFFFFC);
       },
       "lies outside RAM"},
      {"EntryOutsideSegment", [](auto& f) { put32(f, kEntry, 0x80000000); },
       "is not an instruction of the segment"},
  };
}

INSTANTIATE_TEST_SUITE_P(BadFiles, BootRomRefusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(BootRomStreamHint, RefusesAHintThatLeavesNoRoomForAHeader) {
  BootOptions options;
  options.stream_offset = 0xFFFF;
  const BootResult r = boot(testing::program("registers"), options);
  EXPECT_EQ(r.outcome, Outcome::kBadImage);
  EXPECT_NE(r.message.find("the payload stream offset 0x0000ffff leaves no room for its 13-byte"),
            std::string::npos)
      << r.message;
}

}  // namespace
}  // namespace kastrel::board
