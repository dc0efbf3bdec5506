// The 13-byte header read through the stream cursor, and the properties test
// and split.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "boot/boot_state.h"
#include "boot/payload_stream.h"

namespace {

// The byte is (pb * 5 + lp) * 9 + lc. 0x6D is 109 = (2 * 5 + 2) * 9 + 1, so lc 1, lp 2, pb 2. The
// largest valid byte is 224, and refused cases leave the last three fields unused.
struct Split {
  uint32_t properties;
  bool acceptable;
  uint32_t lc, lp, pb;
};

void PrintTo(const Split& s, std::ostream* os) {
  *os << s.properties;
  if (s.acceptable) {
    *os << ": lc " << s.lc << ", lp " << s.lp << ", pb " << s.pb;
  } else {
    *os << ": refused";
  }
}

class PropertiesByte : public testing::TestWithParam<Split> {};

TEST_P(PropertiesByte, IsTestedAndSplit) {
  const Split& s = GetParam();
  EXPECT_EQ(properties_acceptable(s.properties), s.acceptable);
  if (!s.acceptable) return;
  // No case expects 99, so a word that the split fails to set is noticed.
  lzma_lc = lzma_lp = lzma_pb = 99;
  split_properties(s.properties);
  EXPECT_EQ(lzma_lc, s.lc);
  EXPECT_EQ(lzma_lp, s.lp);
  EXPECT_EQ(lzma_pb, s.pb);
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertiesByte,
                         testing::Values(Split{0, true, 0, 0, 0}, Split{8, true, 8, 0, 0},
                                         Split{44, true, 8, 4, 0}, Split{45, true, 0, 0, 1},
                                         Split{0x6D, true, 1, 2, 2}, Split{93, true, 3, 0, 2},
                                         Split{224, true, 8, 4, 4}, Split{225, false},
                                         Split{255, false}));

struct Header {
  const char* name;
  std::array<uint8_t, 13> bytes;
  // The low four size bytes, lowest first: 0x43, 0x72, 0x85, 0x00 is 0x00857243 = 8,745,539. The
  // high four are ignored.
  uint32_t kernel_size;
};

void PrintTo(const Header& h, std::ostream* os) { *os << h.name; }

// The board image's header, and variants whose dictionary size or high size
// half must change nothing.
const Header kHeaders[] = {
    {"board",
     {0x6D, 0x00, 0x00, 0x20, 0x00, 0x43, 0x72, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00},
     8'745'539},
    {"dictionary_size_0",
     {0x6D, 0x00, 0x00, 0x00, 0x00, 0x43, 0x72, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00},
     8'745'539},
    {"dictionary_size_all_ones",
     {0x6D, 0xFF, 0xFF, 0xFF, 0xFF, 0x43, 0x72, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00},
     8'745'539},
    {"high_half_set",
     {0x6D, 0x00, 0x00, 0x20, 0x00, 0x43, 0x72, 0x85, 0x00, 0x01, 0x80, 0xFF, 0xFF},
     8'745'539},
    {"every_size_byte_high", {0xE0, 1, 2, 3, 4, 0xFF, 0xFE, 0xFD, 0xFC, 0, 0, 0, 0}, 0xFCFDFEFF},
};

class HeaderRead : public testing::TestWithParam<Header> {};

TEST_P(HeaderRead, TakesThirteenBytesInOrder) {
  const Header& h = GetParam();
  // The fill differs from the zero bytes that end most headers, and the stream is long enough to
  // test the count of bytes left at a realistic size.
  std::vector<uint8_t> stream(5'128'173, 0x5A);  // the board image's stream length
  std::copy(h.bytes.begin(), h.bytes.end(), stream.begin());
  set_payload_cursor(stream.data(), stream.data() + stream.size());
  ASSERT_EQ(payload_next, reinterpret_cast<address_word>(stream.data()));
  ASSERT_EQ(payload_left, 5'128'173u);

  uint8_t header[5] = {};
  // No header here expects a size of 0, so the later check proves that the call stores the size as
  // well as returning it.
  kernel_size = 0;
  EXPECT_EQ(read_payload_header(header), h.kernel_size) << "the size to unpack";

  EXPECT_EQ(kernel_size, h.kernel_size);
  EXPECT_TRUE(std::equal(header, header + 5, h.bytes.begin()));
  // The cursor and the count must move together: 5 + 8 bytes are taken, and 5,128,173 - 13 =
  // 5,128,160 remain.
  EXPECT_EQ(payload_next, reinterpret_cast<address_word>(stream.data() + 13));
  EXPECT_EQ(payload_left, 5'128'160u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRead, testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadReadByte, ReturnsUnsignedBytesAndMovesTheCursor) {
  const uint8_t bytes[] = {0x85, 0xFF, 0x00};
  set_payload_cursor(bytes, bytes + 3);
  // Bytes of 0x80 and above would come out negative or huge if they were read as signed; 0x85 must
  // give 133.
  EXPECT_EQ(payload_read_byte(), 133u);
  EXPECT_EQ(payload_read_byte(), 255u);
  EXPECT_EQ(payload_next, reinterpret_cast<address_word>(bytes + 2));
  EXPECT_EQ(payload_left, 1u);
  // A byte of 0 is ordinary data, and reading the last byte brings the count to exactly 0.
  EXPECT_EQ(payload_read_byte(), 0u);
  EXPECT_EQ(payload_left, 0u);
}

}  // namespace
