// The linked boot image follows the memory map for every image size: the
// stream runs to the image end, the reserve, BSS words, stack and initial sp
// sit where the rules put them. A loader that breaks the layout fails to link.
#include <gtest/gtest.h>

#include <fstream>

#include "boot/memory_map.h"
#include "image/elf_reader.h"
#include "image/image_error.h"
#include "image/temporary_directory.h"
#include "image_test_support.h"

namespace kastrel::image {
namespace {

// Fills the payload with a fixed pattern in place of compressed data: 5, 18, 31 and so on, modulo
// 256. Since 13 is odd, the values repeat only after 256 bytes, so a copy shifted by fewer bytes
// than that compares unequal.
Bytes raw_payload(size_t size) {
  Bytes payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 5);
  return payload;
}

// A missing symbol is recorded as a failure but does not stop the test: the caller goes on with 0,
// so comparisons that use it may fail as well.
uint32_t symbol(const ElfFile& elf, const char* name) {
  std::optional<uint32_t> value = elf.symbol(name);
  EXPECT_TRUE(value) << name;
  return value.value_or(0);
}

// Bytes of code and strings ahead of the stream, from a first link.
uint32_t code_and_strings_size() {
  // Static, so the link runs once per process and later calls reuse its result. The size is taken
  // with a 16-byte payload and used for payloads of other sizes; the kastrel_stream_start check in
  // SymbolsFollowTheMemoryMap confirms that it does not change with them.
  static const uint32_t size = [] {
    LinkedImage linked = link_boot_image(raw_payload(16), testing::test_tools());
    ElfFile elf(linked.linked_elf, "linked image");
    return symbol(elf, "kastrel_stream_start") - kLinkAddress;
  }();
  return size;
}

uint32_t align32(uint32_t v) { return (v + 31) & ~31u; }

// Three of the sizes depend on a link, so the test parameter names a kind and image_size turns it
// into a number while the test runs. The order matters: PrintTo and size_kind_name index their
// tables by these values.
enum class SizeKind { kBoard, kMultipleOf32, kOnePastMultipleOf32, kOneBelowMultipleOf32 };

void PrintTo(SizeKind kind, std::ostream* os) {
  static const char* const kNames[] = {"board", "multiple_of_32", "one_past_multiple_of_32",
                                       "one_below_multiple_of_32"};
  *os << kNames[static_cast<int>(kind)];
}

uint32_t image_size(SizeKind kind) {
  // The 64 spare bytes leave room for a payload once the code is taken off. With 1000 bytes of
  // code, base is align32(1064) = 1088, and the three derived sizes are 1088, 1089 and 1119, the
  // last one short of 1120.
  const uint32_t base = align32(code_and_strings_size() + 64);
  switch (kind) {
    case SizeKind::kBoard:
      return 0x4E5609;
    case SizeKind::kMultipleOf32:
      return base;
    case SizeKind::kOnePastMultipleOf32:
      return base + 1;
    case SizeKind::kOneBelowMultipleOf32:
      return base + 31;
  }
  return 0;
}

std::string size_kind_name(const ::testing::TestParamInfo<SizeKind>& info) {
  static const char* const names[] = {"board", "multiple_of_32", "one_past_32", "one_below_32"};
  return names[static_cast<int>(info.param)];
}

class LinkedLayout : public ::testing::TestWithParam<SizeKind> {};

TEST_P(LinkedLayout, SymbolsFollowTheMemoryMap) {
  const uint32_t S = image_size(GetParam());
  const uint32_t code = code_and_strings_size();
  const Bytes payload = raw_payload(S - code);
  LinkedImage linked = link_boot_image(payload, testing::test_tools());
  ElfFile elf(linked.linked_elf, "linked image");
  const Layout expected = layout_for_image_size(S);

  // Fatal, because the comparison below reads payload.size() bytes from offset code and would run
  // past the end of a shorter image.
  ASSERT_EQ(linked.boot_image.size(), S);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), linked.boot_image.begin() + code))
      << "the stream's bytes sit unchanged at the image's end";

  const uint32_t image_end = kLinkAddress + S;
  EXPECT_EQ(symbol(elf, "startup"), kLinkAddress);
  EXPECT_EQ(symbol(elf, "kastrel_stream_start"), kLinkAddress + code);
  EXPECT_EQ(symbol(elf, "kastrel_stream_end"), image_end);
  EXPECT_EQ(symbol(elf, "kastrel_image_end"), image_end);
  EXPECT_EQ(expected.stream_end, image_end);

  const uint32_t reserve = symbol(elf, "kastrel_reserve_start");
  EXPECT_EQ(reserve, expected.reserve_start);
  EXPECT_EQ(reserve, align32(image_end));
  // The gap is what rounding up adds: 0 for a multiple of 32, 31 for one past, 1 for one below,
  // and 23 for the board's size, whose end moves from 0x824E5609 to 0x824E5620.
  EXPECT_LT(reserve - image_end, 32u);

  const uint32_t bss = symbol(elf, "kastrel_bss_start");
  EXPECT_EQ(bss, reserve + 0x80000);
  EXPECT_EQ(bss, expected.bss_start);
  EXPECT_EQ(symbol(elf, "kastrel_bss_end"), bss + 32);
  EXPECT_EQ(symbol(elf, "kastrel_bss_end"), expected.bss_end);

  // The names stand in address order, four bytes apart, so payload_left is at bss and
  // kernel_load_addr at bss + 28; the eight fill the 32 bytes up to kastrel_bss_end.
  const char* words[] = {"payload_left", "payload_next", "lzma_lc",     "lzma_lp",
                         "lzma_pb",      "lzma_probs",   "kernel_size", "kernel_load_addr"};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(symbol(elf, words[i]), bss + 4 * i) << words[i];

  const uint32_t top = symbol(elf, "kastrel_stack_top");
  EXPECT_EQ(top, bss + 32 + 0x2000);
  EXPECT_EQ(top, expected.stack_top);
  EXPECT_EQ(symbol(elf, "kastrel_initial_sp"), top - 16);
  EXPECT_EQ(symbol(elf, "kastrel_initial_sp"), expected.initial_sp);
}

INSTANTIATE_TEST_SUITE_P(ImageSizes, LinkedLayout,
                         ::testing::Values(SizeKind::kBoard, SizeKind::kMultipleOf32,
                                           SizeKind::kOnePastMultipleOf32,
                                           SizeKind::kOneBelowMultipleOf32),
                         size_kind_name);

// Works through the map's arithmetic without linking: the image ends at 0x824E5609 and rounds up
// to 0x824E5620; 0x80000 more gives the BSS, then 32 bytes of words and 0x2000 of stack give the
// top, and sp starts 16 below.
TEST(LinkedLayoutBoard, MatchesTheBoardAddresses) {
  const Layout l = layout_for_image_size(0x4E5609);
  EXPECT_EQ(l.reserve_start, 0x824E5620u);
  EXPECT_EQ(l.bss_start, 0x82565620u);
  EXPECT_EQ(l.stack_top, 0x82567640u);
  EXPECT_EQ(l.initial_sp, 0x82567630u);
}

// The test tools with the loader object replaced by the loader combined with
// a small extra object assembled from `assembly`, ahead of the loader's
// objects or behind them.
ToolPaths tools_with_extra_object(const TemporaryDirectory& directory, const std::string& assembly,
                                  bool before_loader) {
  const std::string source = directory.file("extra.s");
  // The temporary stream is closed at the end of this statement, so the source is written out
  // before the assembler opens it.
  std::ofstream(source) << assembly << "\n";
  const std::string extra = directory.file("extra.o");
  ProgramResult as =
      run_program({testing::assembler_path(), "-EL", "-march=mips32r2", "-o", extra, source});
  // An ASSERT cannot be used in a function that returns a value, so callers check HasFailure()
  // before they link with the result.
  EXPECT_EQ(as.status, 0) << as.output;

  ToolPaths tools = testing::test_tools();
  const std::string combined = directory.file("loader.o");
  // ld -r joins the objects into one that can still be linked, taking inputs in the order given,
  // which is what places the extra object first or last.
  std::vector<std::string> combine = {tools.ld, "-r", "-o", combined};
  if (before_loader) combine.push_back(extra);
  combine.push_back(tools.loader);
  if (!before_loader) combine.push_back(extra);
  ProgramResult ld = run_program(combine);
  EXPECT_EQ(ld.status, 0) << ld.output;
  tools.loader = combined;
  return tools;
}

struct BrokenLoader {
  const char* name;
  const char* assembly;  // a small extra object, which nothing refers to
  bool before_loader;    // combined ahead of the loader's objects
  const char* rule;      // what the link error must say
};

void PrintTo(const BrokenLoader& c, std::ostream* os) { *os << c.name; }

class BrokenLayout : public ::testing::TestWithParam<BrokenLoader> {};

// The boot image leaves out what nothing refers to; a stray section must
// still fail the link.
TEST_P(BrokenLayout, LinkFailsNamingTheRule) {
  const BrokenLoader& c = GetParam();
  TemporaryDirectory directory;
  const ToolPaths tools = tools_with_extra_object(directory, c.assembly, c.before_loader);
  ASSERT_FALSE(::testing::Test::HasFailure());

  try {
    link_boot_image(raw_payload(1000), tools);
    ADD_FAILURE() << "linked a loader with " << c.name;
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find(c.rule), std::string::npos) << e.what();
  }
}

constexpr const char* kDataRule = "loader objects carry initialised data";
constexpr const char* kBssRule = "the BSS must hold exactly the eight words";

// Only code_before_startup is combined ahead of the loader, since its rule concerns what comes
// first in the image.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenLayout,
    ::testing::Values(
        BrokenLoader{"data_variable", ".data\n.globl stray\nstray: .word 1", false, kDataRule},
        BrokenLoader{"data_section_of_its_own", ".section .data.stray,\"aw\"\nstray: .word 1",
                     false, kDataRule},
        BrokenLoader{"small_data", ".section .sdata,\"aw\"\nstray: .word 1", false, kDataRule},
        BrokenLoader{"small_bss", ".section .sbss,\"aw\",@nobits\nstray: .space 4", false,
                     kDataRule},
        BrokenLoader{"common_symbol", ".comm stray,4,4", false, kDataRule},
        BrokenLoader{"bss_variable", ".bss\n.globl stray\nstray: .space 4", false, kBssRule},
        BrokenLoader{"bss_section_of_its_own",
                     ".section .bss.stray,\"aw\",@nobits\nstray: .space 4", false, kBssRule},
        BrokenLoader{"code_before_startup", ".section .text.entry,\"ax\",@progbits\nnop", true,
                     "the image must begin with startup"},
        BrokenLoader{"unknown_section", ".section .stray,\"a\",@progbits\n.word 1", false,
                     "orphan section"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkedCode, LeavesOutFunctionsThatNothingCalls) {
  TemporaryDirectory directory;
  const ToolPaths tools = tools_with_extra_object(
      directory,
      ".section .text.stray_function,\"ax\",@progbits\n.globl stray_function\n"
      "stray_function:\njr $ra\nnop",
      false);
  ASSERT_FALSE(::testing::Test::HasFailure());
  LinkedImage linked = link_boot_image(raw_payload(16), tools);
  ElfFile elf(linked.linked_elf, "linked image");

  EXPECT_EQ(symbol(elf, "kastrel_stream_start") - kLinkAddress, code_and_strings_size());
  // Asks the ELF file directly, because the symbol() helper would record a failure for a missing
  // name.
  EXPECT_FALSE(elf.symbol("stray_function"));
  // The decoder's entry points and allocators that the unpacking never calls.
  for (const char* unused : {"LzmaDecode", "LzmaDec_DecodeToBuf", "LzmaDec_Allocate",
                             "LzmaDec_Free", "LzmaProps_Decode"})
    EXPECT_FALSE(elf.symbol(unused)) << unused;
  // Shows that decoder names do reach the symbol table, so the absences above mean something.
  EXPECT_TRUE(elf.symbol("LzmaDec_DecodeToDic"));
}

}  // namespace
}  // namespace kastrel::image
