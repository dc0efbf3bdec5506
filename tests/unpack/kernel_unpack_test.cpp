// The kernel unpacking as the main routine calls it: from the BSS words into
// the kernel range, with the table at the stack top.
#include "boot/kernel_unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "boot/link_symbols.h"
#include "boot/memory_map.h"
#include "boot/payload_stream.h"
#include "tests/unpack/lzma_symbol_writer.h"

namespace {

using kastrel::test::LzmaSymbolWriter;

// A whole payload stream: header (properties 0x6D, 2 MiB dictionary, size),
// then the range-coded data.
std::vector<uint8_t> payload(const std::vector<uint8_t>& data, uint32_t size) {
  std::vector<uint8_t> s = {0x6D, 0x00, 0x00, 0x20, 0x00};
  for (int shift = 0; shift < 64; shift += 8) {
    s.push_back(shift < 32 ? static_cast<uint8_t>(size >> shift) : 0);
  }
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

struct Boot {
  std::vector<uint8_t> stream;
  address_word next_after_header = 0;
  uint32_t left_after_header = 0;
  uint32_t size = 0;  // what the header read returned
};

// What the main routine does before it calls kernel_unpack.
void read_header(Boot& b) {
  set_payload_cursor(b.stream.data(), b.stream.data() + b.stream.size());
  uint8_t header[5];
  b.size = read_payload_header(header);
  ASSERT_TRUE(properties_acceptable(header[0]));
  split_properties(header[0]);
  b.next_after_header = payload_next;
  b.left_after_header = payload_left;
}

void expect_words_kept(const Boot& b) {
  EXPECT_EQ(payload_next, b.next_after_header);
  EXPECT_EQ(payload_left, b.left_after_header);
  EXPECT_EQ(lzma_lc, 1u);
  EXPECT_EQ(lzma_lp, 2u);
  EXPECT_EQ(lzma_pb, 2u);
  EXPECT_EQ(lzma_probs, reinterpret_cast<address_word>(kastrel_stack_top));
}

TEST(KernelUnpack, UnpacksTheStreamIntoTheKernelRange) {
  LzmaSymbolWriter w(1, 2, 2);
  w.literals("kernel image: ");
  w.match(14, 30);
  w.literal('!');
  const auto size = static_cast<uint32_t>(w.produced().size());
  Boot b{payload(w.finish(), size)};
  read_header(b);
  std::memset(kastrel_host_kernel, 0xA5, size + 16);
  lzma_probs = 0;
  ASSERT_EQ(b.size, size);
  // The unpacking takes its size from the header read, not from this word.
  kernel_size = 0;

  ASSERT_TRUE(kernel_unpack(b.size));

  EXPECT_EQ(std::memcmp(kastrel_host_kernel, w.produced().data(), size), 0);
  for (uint32_t i = size; i < size + 16; ++i) ASSERT_EQ(kastrel_host_kernel[i], 0xA5);
  expect_words_kept(b);
}

TEST(KernelUnpack, ReportsADataError) {
  LzmaSymbolWriter w(1, 2, 2);
  w.literals("ab");
  w.match(3, 2);  // before the first byte
  Boot b{payload(w.finish(), 4)};
  read_header(b);
  lzma_probs = 0;

  EXPECT_FALSE(kernel_unpack(b.size));
  expect_words_kept(b);
}

struct SizeCase {
  const char* name;
  uint32_t size;  // in the header
  bool unpacks;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class KernelSizeLimit : public testing::TestWithParam<SizeCase> {};

// The stream closes with an end-of-stream marker, so that it decodes for any
// size from 1 up: only the size decides. No size may put the kernel's first
// byte on the loaded loader or its end past the running one.
TEST_P(KernelSizeLimit, OutsideOneToTheLinkAddressIsADataErrorBeforeAnyOutput) {
  const SizeCase& c = GetParam();
  const std::string text = "Kastrel";
  LzmaSymbolWriter w(1, 2, 2);
  w.literals(text);
  w.end_marker();
  Boot b{payload(w.finish(), c.size)};
  read_header(b);
  constexpr uint32_t kWatched = 64;
  std::memset(kastrel_host_kernel, 0xA5, kWatched);
  lzma_probs = 0;

  EXPECT_EQ(kernel_unpack(b.size), c.unpacks);

  const size_t written = c.unpacks ? std::min<size_t>(text.size(), c.size) : 0;
  for (uint32_t i = 0; i < kWatched; ++i)
    ASSERT_EQ(kastrel_host_kernel[i], i < written ? text[i] : 0xA5) << "kernel byte " << i;
  expect_words_kept(b);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KernelSizeLimit,
    testing::Values(SizeCase{"zero", 0, false}, SizeCase{"one", 1, true},
                    SizeCase{"up_to_the_link_address", kastrel::kMaxKernelSize, true},
                    SizeCase{"one_past_the_link_address", kastrel::kMaxKernelSize + 1, false},
                    SizeCase{"all_low_bits", 0xFFFFFFFFu, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
