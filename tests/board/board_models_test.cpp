// The board's models on their own: serial port, caches, and what the board
// derives from an image before running it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "board/cache_model.h"
#include "board/image_facts.h"
#include "board/serial_port.h"
#include "board_test_support.h"
#include "boot/memory_map.h"

namespace kastrel::board {
namespace {

// Serial port: a script of accesses, 'r' a status load, 'w' a transmit
// store, 'b' a byte store to transmit, 'x' a load from register 2.
struct SerialCase {
  const char* script;
  FaultKind last;      // the fault of the script's last access
  std::string status;  // what the status loads read, as hex digits of bit 6
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << "script \"" << c.script << '"'; }

class SerialPortScripts : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialPortScripts, AnswerAndFaultAsAPolledPortDoes) {
  SerialPort port;
  FaultKind fault = FaultKind::kNone;
  std::string status;
  for (const char* p = GetParam().script; *p; ++p) {
    switch (*p) {
      case 'r':
        status += (port.load(kSerialLineStatus, 4, fault) & 0x40) ? '1' : '0';
        break;
      case 'w':
        port.store(kSerialTransmit, 4, 'A', fault);
        break;
      case 'b':
        port.store(kSerialTransmit, 1, 'A', fault);
        break;
      case 'x':
        port.load(0x08, 4, fault);
        break;
    }
  }
  EXPECT_EQ(fault, GetParam().last);
  EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SerialPortScripts,
    ::testing::Values(SerialCase{"rrrr", FaultKind::kNone, "0001"},  // the boot ROM's last byte
                      SerialCase{"w", FaultKind::kSerialBusy, ""},  // no wait before the first byte
                      SerialCase{"rrrrw", FaultKind::kNone, "0001"},
                      SerialCase{"rrrrwrrrr", FaultKind::kNone, "00010001"},
                      SerialCase{"rrrrwrw", FaultKind::kSerialBusy, "00010"},
                      SerialCase{"rrrrb", FaultKind::kSerialAccess, "0001"},
                      SerialCase{"x", FaultKind::kSerialRegister, ""}));

TEST(SerialPort, ShowsHoldingRegisterEmptyWhileStillBusy) {
  SerialPort port;
  FaultKind fault;
  EXPECT_EQ(port.load(kSerialLineStatus, 4, fault), kLineStatusBusy);
  EXPECT_EQ(kLineStatusBusy & 0x20, 0x20u);
}

TEST(SerialPort, KeepsTheBytesAndKnowsWhenTheLastHasGone) {
  SerialPort port;
  FaultKind fault;
  for (unsigned i = 0; i <= kBusyReads; ++i) port.load(kSerialLineStatus, 4, fault);
  port.store(kSerialTransmit, 4, 0x1234, fault);
  EXPECT_EQ(port.sent(), std::vector<uint8_t>{0x34});
  EXPECT_FALSE(port.transmitter_empty());
  for (unsigned i = 0; i < kBusyReads; ++i) port.load(kSerialLineStatus, 4, fault);
  EXPECT_TRUE(port.transmitter_empty());
}

TEST(SerialPort, LetsTheKernelUseItAsItLikes) {
  SerialPort port;
  port.hand_to_kernel();
  FaultKind fault;
  port.store(0x0C, 4, 0x03, fault);  // line control
  EXPECT_EQ(fault, FaultKind::kNone);
  port.store(kSerialTransmit, 1, 'k', fault);
  EXPECT_EQ(fault, FaultKind::kNone);
  EXPECT_EQ(port.load(kSerialLineStatus, 1, fault), kLineStatusEmpty);
  EXPECT_EQ(port.sent(), std::vector<uint8_t>{'k'});
}

// Cache model: 's' a store, 'd' data Hit Writeback Invalidate, 'i'
// instruction Hit Invalidate, 'o' another op (Index Invalidate, 0x00).
struct CacheCase {
  const char* script;
  bool fit;
};

void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << "script \"" << c.script << (c.fit ? "\" fits" : "\" does not fit");
}

class CacheScripts : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheScripts, MakeALineFitOnlyByWritebackThenInvalidate) {
  CacheModel cache(0x80000000u, 0x10000);
  const uint32_t line = 0x80001000u;
  for (const char* p = GetParam().script; *p; ++p) {
    if (*p == 's') cache.store(line + 12, 4);
    if (*p == 'd') cache.cache_op(kCacheOpDataHitWritebackInvalidate, line + 4);
    if (*p == 'i') cache.cache_op(kCacheOpInstructionHitInvalidate, line + 28);
    if (*p == 'o') cache.cache_op(0x00, line);
  }
  EXPECT_EQ(cache.fit(line), GetParam().fit);
  EXPECT_TRUE(cache.fit(line + kCacheLine)) << "a neighbour line";
}

INSTANTIATE_TEST_SUITE_P(Scripts, CacheScripts,
                         ::testing::Values(CacheCase{"", true}, CacheCase{"s", false},
                                           CacheCase{"sd", false}, CacheCase{"si", false},
                                           CacheCase{"sdi", true}, CacheCase{"sid", false},
                                           CacheCase{"sidi", true}, CacheCase{"sdsi", false},
                                           CacheCase{"sdis", false}, CacheCase{"soo", false}));

TEST(CacheModel, FindsTheFirstUnfitLineOfARange) {
  CacheModel cache(0x80000000u, 0x10000);
  cache.store(0x80002044, 1);
  EXPECT_EQ(cache.first_unfit(0x80001000, 0x80003000), 0x80002040u);
  EXPECT_EQ(cache.first_unfit(0x80001000, 0x80002040), std::nullopt);
  EXPECT_EQ(cache.first_unfit(0x8000205F, 0x80003000), 0x80002040u);
}

// The memory map the board allows for the shipped board image:
// S = 0x4E5609, lc 1, lp 2, kernel of 8,745,539 bytes.
TEST(ImagePlan, FollowsTheImageSizeAndTheStreamHeader) {
  StreamHeader header{0x161C, 1, 2, 2, 8745539};
  const ImageFacts f = plan_image(0x4E5609, kLoadAddress, Placement::kLoadAddress, header);
  EXPECT_EQ(f.relocated_range.begin, 0x82000000u);
  EXPECT_EQ(f.relocated_range.end, 0x82565620u);
  EXPECT_EQ(f.load_range.begin, 0x80001000u);
  EXPECT_EQ(f.load_range.end, 0x80566620u);
  EXPECT_EQ(f.kernel_range.end, 0x80858243u);
  EXPECT_EQ(f.run_range.end, 0x8256F318u);
  const auto open = allowed_ranges(f, Placement::kLoadAddress);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].begin, 0x80001000u);
  EXPECT_EQ(open[0].end, 0x80858243u);
  EXPECT_EQ(open[1].begin, 0x82000000u);
  EXPECT_EQ(open[1].end, 0x8256F318u);
}

TEST(ImagePlan, AllowsTheLargestTableAndKernelWithoutAStream) {
  const ImageFacts f = plan_image(0x1000, kLoadAddress, Placement::kLinkAddress, std::nullopt);
  EXPECT_FALSE(f.stream_found);
  EXPECT_EQ(f.lc + f.lp, 12u);
  EXPECT_EQ(f.kernel_range.end, kLinkAddress);
  EXPECT_EQ(f.load_range.size(), 0u) << "nothing is copied from the load address";
  const Layout layout = layout_for_image_size(0x1000);
  EXPECT_EQ(f.run_range.end, layout.stack_top + 4u * (1846u + (768u << 12)));
  const auto open = allowed_ranges(f, Placement::kLinkAddress);
  ASSERT_EQ(open.size(), 1u) << "kernel range and run range meet at the link address";
}

// A stand-in boot image: code with zero words, strings, then a real stream.
std::vector<uint8_t> image_with_stream(uint32_t lc, uint32_t lp, uint32_t pb,
                                       const std::vector<uint8_t>& kernel, size_t* stream_at) {
  std::vector<uint8_t> image(200, 0);
  for (size_t i = 0; i < image.size(); i += 8) image[i] = 0x25;
  const std::string strings = "Decompressing kernel... \0done!\n";
  image.insert(image.end(), strings.begin(), strings.end() + 1);
  *stream_at = image.size();
  const auto stream = testing::lzma_alone_stream(kernel, lc, lp, pb);
  image.insert(image.end(), stream.begin(), stream.end());
  return image;
}

TEST(StreamHeader, IsFoundBehindCodeAndStrings) {
  std::vector<uint8_t> kernel(100000);
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<uint8_t>(i * 7 / 13);
  size_t at = 0;
  const auto image = image_with_stream(1, 2, 2, kernel, &at);
  const auto h = find_stream_header(image, std::nullopt);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->offset, at);
  EXPECT_EQ(h->lc, 1u);
  EXPECT_EQ(h->lp, 2u);
  EXPECT_EQ(h->pb, 2u);
  EXPECT_EQ(h->kernel_size, kernel.size());
}

class StreamSizeFields : public ::testing::TestWithParam<uint64_t> {};

// Whatever the size field holds, the stream is the image's; its low word is
// the kernel size, as the loader takes it.
TEST_P(StreamSizeFields, DoNotHideTheStream) {
  std::vector<uint8_t> kernel(100000);
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<uint8_t>(i * 7 / 13);
  size_t at = 0;
  auto image = image_with_stream(1, 2, 2, kernel, &at);
  const uint64_t size_field = GetParam();
  memcpy(&image[at + 5], &size_field, 8);
  const auto h = find_stream_header(image, std::nullopt);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->offset, at);
  EXPECT_EQ(h->kernel_size, static_cast<uint32_t>(size_field));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamSizeFields,
                         ::testing::Values(0x1'0001'86A0ull, 0, kMaxKernelSize + 1ull, ~0ull));

TEST(StreamHeader, IsFoundForTheLargestTable) {
  size_t at = 0;
  const auto image = image_with_stream(0, 4, 0, std::vector<uint8_t>(3000, 'k'), &at);
  auto lc8 = image;
  // lc 8 with lp 4, which liblzma refuses to decode but the loader's decoder
  // takes. The data, coded for lc 0, decodes to other bytes without error.
  lc8[at] = 8 + 9 * 4;
  const auto h = find_stream_header(lc8, std::nullopt);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->lc + h->lp, 12u);
}

struct HintCase {
  const char* name;
  uint8_t properties;
  uint64_t size;
  uint32_t lc_plus_lp, kernel_size;
  uint32_t kernel_range;  // bytes the board lets the loader write at the kernel address
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class StreamHeaderHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(StreamHeaderHints, ReadTheHeaderAsTheLoaderDoes) {
  std::vector<uint8_t> image(64, 0);
  const HintCase& c = GetParam();
  image[40] = c.properties;
  memcpy(&image[45], &c.size, 8);
  const auto h = find_stream_header(image, 40);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->offset, 40u);
  EXPECT_EQ(h->lc + h->lp, c.lc_plus_lp);
  EXPECT_EQ(h->kernel_size, c.kernel_size);
  const ImageFacts f = plan_image(64, kLoadAddress, Placement::kLoadAddress, h);
  EXPECT_EQ(f.kernel_size, c.kernel_size);
  EXPECT_EQ(f.kernel_range.begin, kKernelAddress);
  EXPECT_EQ(f.kernel_range.size(), c.kernel_range);
}

// The loader takes the size field's low word and refuses a size of 0 or
// past the link address before it writes any of the kernel.
INSTANTIATE_TEST_SUITE_P(
    Headers, StreamHeaderHints,
    ::testing::Values(
        HintCase{"Board", 0x6D, 8745539, 3, 8745539, 8745539},
        HintCase{"LargestValidProperties", 224, 100, 12, 100, 100},
        HintCase{"InvalidProperties", 225, 100, 12, 100, 100},
        HintCase{"HighHalfSet", 45, 0x1'0000'0064ull, 0, 100, 100},
        HintCase{"HighHalfOnly", 45, 0xFFFF'FFFF'0000'0000ull, 0, 0, 0},
        HintCase{"SizeZero", 45, 0, 0, 0, 0},
        HintCase{"LargestKernel", 45, kMaxKernelSize, 0, kMaxKernelSize, kMaxKernelSize},
        HintCase{"SizeAboveTheLinkAddress", 45, kMaxKernelSize + 1, 0, kMaxKernelSize + 1, 0},
        HintCase{"SizeUnknown", 45, ~0ull, 0, 0xFFFFFFFFu, 0}),
    [](const auto& info) { return info.param.name; });

struct CodeEndCase {
  const char* name;
  uint32_t entry_offset;
  std::optional<uint32_t> found, given;
  uint32_t code_end;
};

void PrintTo(const CodeEndCase& c, std::ostream* os) { *os << c.name; }

class CodeEnds : public ::testing::TestWithParam<CodeEndCase> {};

// A 1000-byte image whose payload stream, when it has one, lies at 200.
TEST_P(CodeEnds, CoverAllTheCodeWhateverOffsetIsGiven) {
  const CodeEndCase& c = GetParam();
  EXPECT_EQ(code_end(1000, c.entry_offset, c.found, c.given), c.code_end);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, CodeEnds,
    ::testing::Values(CodeEndCase{"FoundBehindTheCode", 0, 200, std::nullopt, 200},
                      CodeEndCase{"GivenAsFound", 0, 200, 200, 200},
                      CodeEndCase{"GivenZero", 0, 200, 0, 200},
                      CodeEndCase{"GivenInsideTheCode", 0, 200, 8, 200},
                      CodeEndCase{"GivenBehindTheFoundStream", 0, 200, 300, 300},
                      CodeEndCase{"GivenForADamagedStream", 0, std::nullopt, 200, 200},
                      CodeEndCase{"StreamAheadOfTheCode", 200, 0, 0, 1000},
                      CodeEndCase{"NoStream", 0, std::nullopt, std::nullopt, 1000}),
    [](const auto& info) { return info.param.name; });

TEST(StreamHeader, HintMustLeaveRoomForTheHeader) {
  EXPECT_FALSE(find_stream_header(std::vector<uint8_t>(64, 0), 52).has_value());
  EXPECT_TRUE(find_stream_header(std::vector<uint8_t>(64, 0), 51).has_value());
}

TEST(StreamHeader, IsNotFoundWhenTheStreamIsDamaged) {
  size_t at = 0;
  auto image = image_with_stream(3, 0, 2, std::vector<uint8_t>(5000, 'k'), &at);
  auto broken = image;
  broken[at] = 225;  // no valid properties byte
  EXPECT_FALSE(find_stream_header(broken, std::nullopt).has_value());
  broken = image;
  memset(&broken[at + 14], 0xFF, 16);  // range-coded data that does not decode
  EXPECT_FALSE(find_stream_header(broken, std::nullopt).has_value());
}

}  // namespace
}  // namespace kastrel::board
