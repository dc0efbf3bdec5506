// End-to-end boots: boot image files built by the image build, booted on the
// emulated board, from the boot ROM's jump to the kernel's first instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "boot/memory_map.h"
#include "examples/hello-kernel/image_checksum.h"
#include "tests/e2e/e2e_support.h"

namespace kastrel::board {
// Found by argument-dependent lookup, so it lives beside Placement's namespace.
static void PrintTo(Placement p, std::ostream* os) {
  *os << (p == Placement::kLoadAddress ? "at the load address" : "at the link address");
}
}  // namespace kastrel::board

namespace kastrel::e2e {
namespace {

using board::CodeRange;
using board::Outcome;
using board::Placement;

// The two Status masks work together in the hand-off check: the first bit must be set, the low
// five cleared. A boot ROM value of 0x00400004 would have to arrive at the kernel as 0x10400000.
constexpr uint32_t kStatusCu0 = 0x10000000u;
constexpr uint32_t kStatusLowBits = 0x1Fu;  // IE, EXL, ERL, KSU

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Builds the text expected from the example kernel. The checksum is computed here over the bytes
// that went into the image, so equal output means that the running kernel found the same bytes in
// memory.
std::string hello_output(const std::array<uint32_t, 4>& args, const Bytes& kernel) {
  return crlf("hello-kernel: a0=" + hex8(args[0]) + " a1=" + hex8(args[1]) +
              " a2=" + hex8(args[2]) + " a3=" + hex8(args[3]) + "\nhello-kernel: image " +
              hex8(static_cast<uint32_t>(kernel.size())) + " bytes, checksum " +
              hex8(hello::image_checksum(kernel.data(), kernel.size())) + "\n");
}

// The register state at the kernel's first instruction, whatever the placement.
void expect_hand_off_state(const board::BootResult& r, const Image& image,
                           const board::BootOptions& options, uint32_t run_base) {
  const auto& at = r.at_hand_off;
  const auto& rom = r.initial;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(at.gpr[board::kA0 + i], options.args[i]) << "a" << i;
  // The saved registers are compared with the boot ROM's initial values, not with constants: the
  // loader may use them but has to restore them before the jump.
  for (unsigned reg = board::kS0; reg <= board::kS7; ++reg)
    EXPECT_EQ(at.gpr[reg], rom.gpr[reg]) << "s" << reg - board::kS0;
  for (unsigned reg : {board::kFp, board::kGp, board::kK0, board::kK1})
    EXPECT_EQ(at.gpr[reg], rom.gpr[reg]) << "register " << reg;
  const auto layout = layout_for_image_size(static_cast<uint32_t>(image.boot_image.size()));
  EXPECT_EQ(at.gpr[board::kSp], layout.initial_sp);
  EXPECT_EQ(at.gpr[board::kT9], kKernelAddress);
  // The return address depends on where the entry code ran, so the caller passes the load or the
  // link address as run_base.
  EXPECT_EQ(at.gpr[board::kRa], return_point(image.boot_image, run_base));
  EXPECT_EQ(at.pc, kKernelAddress);
  EXPECT_EQ(at.status, (rom.status | kStatusCu0) & ~kStatusLowBits);
  // These four must be zero whatever the boot ROM left in them, so the initial state is not
  // consulted.
  EXPECT_EQ(at.cause, 0u);
  EXPECT_EQ(at.compare, 0u);
  EXPECT_EQ(at.watch_lo, 0u);
  EXPECT_EQ(at.watch_hi, 0u);
  EXPECT_TRUE(r.serial_idle_at_hand_off);
}

// The parameter is the address at which the boot image is placed, which decides whether the loader
// has to relocate itself.
class SuccessfulBoot : public ::testing::TestWithParam<Placement> {};

TEST_P(SuccessfulBoot, ReachesTheKernelWithTheBootRomsRegistersAndCoherentCaches) {
  const Bytes kernel = hello_kernel(200 * 1024);
  const Image image = image_of_kernel(kernel);
  board::BootOptions options;
  // Four distinct values, among them all zeros and all ones, so that a lost, swapped or altered
  // argument register shows.
  options.args = {0x00000000u, 0xFFFFFFFFu, 0x80001000u, 0x12345678u};
  options.placement = GetParam();
  // The board goes on past the hand-off. The result then has two outcomes: r.outcome for the
  // loader, which must be a hand-off, and r.kernel_outcome for the kernel, which must be a halt.
  options.run_kernel = true;
  const auto r = boot(image, options);

  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  EXPECT_EQ(serial_text(r), success_output() + hello_output(options.args, kernel));
  EXPECT_EQ(r.kernel, kernel);
  ASSERT_TRUE(r.kernel_outcome.has_value());
  EXPECT_EQ(*r.kernel_outcome, Outcome::kHalt) << r.kernel_message;

  const bool at_link = GetParam() == Placement::kLinkAddress;
  expect_hand_off_state(r, image, options, at_link ? kLinkAddress : kLoadAddress);

  const auto layout = layout_for_image_size(static_cast<uint32_t>(image.boot_image.size()));
  const uint32_t relocated_lines = layout.relocated_size() / kCacheLine;
  const auto& f = r.figures;
  // An image already at its link address must not be copied: no words written, no cache operations
  // on the relocated range and no sync. From the load address each relocated word is written once,
  // and both cache operations run once per line.
  EXPECT_EQ(f.relocated_words_written, at_link ? 0u : layout.relocated_size() / 4);
  EXPECT_EQ(f.cache_op_count(0x15, CodeRange::kRelocated), at_link ? 0u : relocated_lines);
  EXPECT_EQ(f.cache_op_count(0x10, CodeRange::kRelocated), at_link ? 0u : relocated_lines);
  EXPECT_EQ(f.sync_pcs.size(), at_link ? 0u : 1u);
  const uint32_t kernel_lines = cache_lines(kKernelAddress, static_cast<uint32_t>(kernel.size()));
  EXPECT_EQ(f.cache_op_count(0x15, CodeRange::kKernel), kernel_lines);
  EXPECT_EQ(f.cache_op_count(0x10, CodeRange::kKernel), kernel_lines);
  // Cache operations outside the relocated loader and the kernel would mean a wrong start address
  // or a loop that runs too far.
  EXPECT_EQ(f.cache_op_count(0x15, CodeRange::kOther) + f.cache_op_count(0x10, CodeRange::kOther),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Placements, SuccessfulBoot,
                         ::testing::Values(Placement::kLoadAddress, Placement::kLinkAddress),
                         [](const auto& info) {
                           // The suffix becomes part of the test's name, where gtest does not
                           // accept the spaces of the text that PrintTo gives.
                           return info.param == Placement::kLoadAddress ? "AtLoadAddress"
                                                                        : "AtLinkAddress";
                         });

TEST(PropertiesCheck, RefusesByteOf225OrMoreBeforeUnpackingAndAccepts224) {
  const Bytes kernel = random_bytes(4096, 3);
  // The byte packs the three settings as (pb * 5 + lp) * 9 + lc, here (4 * 5 + 4) * 9 + 8 = 224.
  // That is the largest valid combination, so 225 is the first value to refuse.
  const Bytes good = lzma_alone_stream(kernel, 8, 4, 4);  // properties byte 224
  // Also confirms that the properties are the stream's first byte, which the loop below
  // overwrites.
  ASSERT_EQ(good[0], 224);
  {
    const Image image = image_of_stream(good);
    const auto r = boot(image);
    ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
    EXPECT_EQ(serial_text(r), success_output());
    EXPECT_EQ(r.kernel, kernel);
  }
  for (int properties : {225, 255}) {
    SCOPED_TRACE(properties);
    Bytes stream = good;
    // Only this byte differs from the stream that has just booted, so the halt can be put down to
    // it alone.
    stream[0] = static_cast<uint8_t>(properties);
    const Image image = image_of_stream(stream);
    const auto r = boot(image);
    ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
    EXPECT_EQ(serial_text(r), bad_properties_output());
    EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel), 0u);
  }
}

TEST(DataError, CorruptStreamHaltsWithItsMessagesAndFlushesNothing) {
  const Bytes kernel = hello_kernel(64 * 1024);
  Bytes stream = image_of_kernel(kernel).stream;
  // The header stays at the front and still claims the full kernel size, so the loader starts
  // unpacking and fails only when the data ends.
  stream.resize(stream.size() / 2);  // the decoder runs out of input
  const Image image = image_of_stream(stream);
  const auto r = boot(image);
  ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
  EXPECT_EQ(serial_text(r), data_error_output());
  // Part of the kernel may have been written by then, but neither cache operation may run on its
  // range after a failed decode.
  EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel), 0u);
  EXPECT_EQ(r.figures.cache_op_count(0x10, CodeRange::kKernel), 0u);
}

// One kernel size with the LZMA settings to pack it with; lzma_alone selects the encoder for
// settings that liblzma refuses.
struct KernelCase {
  const char* name;
  size_t size;
  uint32_t lc, lp, pb;
  bool lzma_alone;  // liblzma's encoder takes lc + lp up to 4 only
};

// Lets gtest show the case by name; without it a failure would print the struct's raw bytes.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class KernelSizes : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelSizes, UnpackExactlyAndFlushEveryLineOfTheKernel) {
  const auto& c = GetParam();
  const Bytes kernel = random_bytes(c.size, c.size);
  image::CompressOptions options;
  options.lc = c.lc;
  options.lp = c.lp;
  options.pb = c.pb;
  // The first branch takes the settings as arguments and never uses options; only the liblzma path
  // reads them.
  const Image image = c.lzma_alone ? image_of_stream(lzma_alone_stream(kernel, c.lc, c.lp, c.pb))
                                   : image_of_kernel(kernel, options);
  const auto r = boot(image);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  EXPECT_EQ(serial_text(r), success_output());
  EXPECT_TRUE(r.kernel == kernel);
  const uint32_t lines = cache_lines(kKernelAddress, static_cast<uint32_t>(c.size));
  EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel), lines);
  EXPECT_EQ(r.figures.cache_op_count(0x10, CodeRange::kKernel), lines);
}

// The first three sizes sit around a cache line: 32 bytes are one line and 33 just exceed it,
// which catches a flush count rounded down. LargestTable has lc + lp = 12, so its literal coder
// needs 768 * 2^12 = 3145728 probabilities, far more than the other cases.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelSizes,
                         ::testing::Values(KernelCase{"OneByte", 1, 1, 2, 2, false},
                                           KernelCase{"OneLine", 32, 1, 2, 2, false},
                                           KernelCase{"OneLinePlusOneByte", 33, 1, 2, 2, false},
                                           KernelCase{"SeveralMiB", 3 * 1024 * 1024 + 5, 1, 2, 2,
                                                      false},
                                           KernelCase{"Lc0Lp0Pb0", 10000, 0, 0, 0, false},
                                           KernelCase{"LargestTable", 100000, 8, 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndMarker, BeforeKernelSizeEndsInSuccessAndLeavesTheRestAsItWas) {
  const Bytes kernel = random_bytes(5000, 11);
  // Claim more bytes than the stream holds: the marker ends decoding early.
  const uint32_t claimed = static_cast<uint32_t>(kernel.size()) + 3000;
  // The header says 8000 bytes while the coded data holds 5000 and then the marker. The loader has
  // to accept this as a finished kernel.
  const Bytes stream =
      with_claimed_size(lzma_alone_stream(kernel, 1, 2, 2, /*end_marker=*/true), claimed);
  const Image image = image_of_stream(stream);
  const auto r = boot(image);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  EXPECT_EQ(serial_text(r), success_output());
  // The kernel's length follows the header, 8000, not the 5000 bytes decoded. The flush count at
  // the end is based on the same claimed size.
  ASSERT_EQ(r.kernel.size(), claimed);
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), r.kernel.begin()));
  // Past the marker the kernel range still holds the image that the boot ROM
  // loaded there.
  for (uint32_t at = static_cast<uint32_t>(kernel.size()); at < claimed; ++at)
    ASSERT_EQ(r.kernel[at], image.boot_image[at]) << "offset " << at;
  EXPECT_EQ(r.figures.cache_op_count(0x15, CodeRange::kKernel),
            cache_lines(kKernelAddress, claimed));
}

// A value for the header's 64-bit size field and whether the loader has to accept it.
struct ClaimedSize {
  const char* name;
  uint64_t size;  // the header's unpacked size
  bool boots;
};

void PrintTo(const ClaimedSize& c, std::ostream* os) { *os << c.name; }

class KernelSizeLimit : public ::testing::TestWithParam<ClaimedSize> {};

// The stream closes with an end-of-stream marker, so that its data decodes
// for any size from 1 up: only the size decides. Size 0 would start the
// loaded loader again as the kernel, a size past the link address would
// overwrite the running loader.
TEST_P(KernelSizeLimit, OutsideOneToTheLinkAddressHaltsWithADataError) {
  const ClaimedSize& c = GetParam();
  const Bytes kernel = random_bytes(3000, 5);
  const Image image =
      image_of_stream(with_claimed_size(lzma_alone_stream(kernel, 1, 2, 2, true), c.size));
  const auto r = boot(image);
  // Read before the two outcomes part: a refused size must leave this at zero, an accepted one
  // must flush the whole claimed range.
  const auto kernel_lines = r.figures.cache_op_count(0x15, CodeRange::kKernel);
  if (!c.boots) {
    ASSERT_EQ(r.outcome, Outcome::kHalt) << r.message;
    EXPECT_EQ(serial_text(r), data_error_output());
    EXPECT_EQ(kernel_lines, 0u);
    return;
  }
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;
  EXPECT_EQ(serial_text(r), success_output());
  const auto size = static_cast<uint32_t>(c.size);
  ASSERT_EQ(r.kernel.size(), size);
  // Compares only what the stream can supply: one byte for size 1, and the first 3000 for the
  // largest size, where the marker ends decoding long before the claimed end.
  EXPECT_TRUE(std::equal(r.kernel.begin(), r.kernel.begin() + std::min<uint32_t>(size, 3000),
                         kernel.begin()));
  EXPECT_EQ(kernel_lines, cache_lines(kKernelAddress, size));
}

// Both limits are tested from each side: 0 and 1 at the bottom, kMaxKernelSize and one more at the
// top.
INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelSizeLimit,
    ::testing::Values(ClaimedSize{"Zero", 0, false}, ClaimedSize{"One", 1, true},
                      ClaimedSize{"UpToTheLinkAddress", kMaxKernelSize, true},
                      ClaimedSize{"OnePastTheLinkAddress", kMaxKernelSize + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the loader's code does, counted on the board: blocks of executed
// instructions are credited to the range in which they begin.
class LoaderCode : public ::testing::Test {
 protected:
  void SetUp() override { image_ = image_of_kernel(hello_kernel(16 * 1024)); }
  Image image_;
};

TEST_F(LoaderCode, CopyLoopTakesAtMostFiveInstructionsPerWord) {
  // The entry routine copies while it runs at the load address.
  const uint32_t to_load = kLoadAddress - kLinkAddress;
  board::BootOptions options;
  // Symbols carry link addresses, so both ends are moved to where the copy runs. The offset is
  // unsigned and may wrap: with a link address of 0x81000000 and a load address of 0x80001000 it
  // is 0xFF001000, and 0x81000040 plus that gives 0x80001040 in 32 bits.
  options.counted_ranges = {
      {loader_symbol(image_, "copy_word") + to_load, loader_symbol(image_, "copied") + to_load}};
  // A failure recorded while the range was worked out ends the test here, before a boot is counted
  // against a wrong range.
  ASSERT_FALSE(HasFailure());
  const auto r = boot(image_, options);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;

  const uint64_t words = r.figures.relocated_words_written;
  const uint64_t in_loop = r.figures.counted_instructions.at(0);
  EXPECT_EQ(words, layout_for_image_size(uint32_t(image_.boot_image.size())).relocated_size() / 4);
  // Without this lower bound, a range that missed the loop would count zero instructions and pass
  // the limit below.
  EXPECT_GT(in_loop, 0u) << "the copy loop did not run between copy_word and copied";
  EXPECT_LE(in_loop, 5 * words) << double(in_loop) / double(words) << " instructions per word";
}

TEST_F(LoaderCode, HeaderReadCallsTheByteReaderThirteenTimes) {
  board::BootOptions options;
  options.counted_ranges = {straight_function(image_, "payload_read_byte")};
  ASSERT_FALSE(HasFailure());
  const auto r = boot(image_, options);
  ASSERT_EQ(r.outcome, Outcome::kHandOff) << r.message;

  // MIPS instructions are four bytes long, so this is the number of instructions in the function.
  const uint32_t body = options.counted_ranges[0].size() / 4;
  // The LZMA header has 13 bytes: one of properties, four of dictionary size and eight of unpacked
  // size. With a straight body each call runs all of it, so a body of 6 instructions would have to
  // count 78; a further call anywhere in the boot would raise the total.
  EXPECT_EQ(r.figures.counted_instructions.at(0), 13u * body)
      << "instructions run in payload_read_byte, whose body has " << body;
}

}  // namespace
}  // namespace kastrel::e2e
