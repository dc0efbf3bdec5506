// The reference decoder that the fuzz target holds lzma_unpack against: it
// decodes real encoders' streams exactly, and agrees with lzma_unpack on
// truncated and damaged streams up to the one item that lzma_unpack may leave
// out on a data error. The crafted streams' rules are checked against it in
// crafted_streams_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/unpack/lzma_symbol_writer.h"
#include "tests/unpack/reference_lzma_decoder.h"
#include "tests/unpack/sample_data.h"
#include "tests/unpack/unpack_harness.h"

namespace kastrel::test {
namespace {

struct Sample {
  const char* name;
  std::function<Data()> data;
  Properties props;
};

void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

const Sample kSamples[] = {
    {"text", [] { return text(200'000); }, {3, 0, 2}},
    {"text_lc4_pb4", [] { return text(100'000); }, {4, 0, 4}},
    {"random_lp4", [] { return random_bytes(256 << 10); }, {0, 4, 0}},
    {"mips_code_board_properties", mips_code, {1, 2, 2}},
    {"zeros", [] { return Data(1 << 20, 0); }, {0, 0, 0}},
};

class ReferenceRoundTrip : public testing::TestWithParam<Sample> {};

TEST_P(ReferenceRoundTrip, DecodesLiblzmaStreamsExactly) {
  const Sample& s = GetParam();
  const Data original = s.data();
  const Data encoded = encode_liblzma(original, s.props.lc, s.props.lp, s.props.pb, 6);
  const auto size = static_cast<uint32_t>(original.size());

  const ReferenceDecoded d = reference_decode(s.props.lc, s.props.lp, s.props.pb, encoded, size, 0);

  EXPECT_FALSE(d.result.data_error);
  EXPECT_EQ(d.result.produced, size);
  EXPECT_EQ(d.result.settled, size);
  EXPECT_TRUE(d.out == original);
}

INSTANTIATE_TEST_SUITE_P(Liblzma, ReferenceRoundTrip, testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

// Both decoders on the same bytes: the same verdict, and lzma_unpack's output
// explained by the reference's. Returns whether lzma_unpack left out the
// reference's last item.
bool expect_agreement(const Data& data, Properties p, uint32_t kernel_size,
                      const std::string& what) {
  const Unpacked u = unpack(data, p, kernel_size);
  const ReferenceDecoded d = reference_decode(p.lc, p.lp, p.pb, data, kernel_size, kOutputFill);
  EXPECT_EQ(u.result == UnpackResult::data_error, d.result.data_error) << what;
  EXPECT_EQ(
      first_unexplained_difference(d.result, d.out.data(), u.out.data(), kernel_size, kOutputFill),
      -1)
      << what;
  return d.result.settled < d.result.produced && u.out[d.result.settled] != d.out[d.result.settled];
}

TEST(ReferenceAgreement, OnEveryTruncation) {
  const Data original = text(3000);
  const Data encoded = encode_liblzma(original, 3, 0, 2, 6);
  const auto size = static_cast<uint32_t>(original.size());
  int last_item_left_out = 0;
  for (size_t n = 0; n <= encoded.size(); ++n) {
    const Data cut(encoded.begin(), encoded.begin() + n);
    last_item_left_out += expect_agreement(cut, {3, 0, 2}, size, std::to_string(n) + " bytes");
  }
  // The allowance is not a dead letter: some cuts end right after an item.
  EXPECT_GT(last_item_left_out, 0);
}

TEST(ReferenceAgreement, OnDamagedStreams) {
  const Data original = text(2000);
  for (const Properties p : {Properties{3, 0, 2}, Properties{0, 2, 0}}) {
    const Data encoded = encode_liblzma(original, p.lc, p.lp, p.pb, 6);
    for (size_t at = 0; at < encoded.size(); ++at) {
      for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
        Data damaged = encoded;
        damaged[at] ^= flip;
        expect_agreement(damaged, p, static_cast<uint32_t>(original.size()),
                         "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
    }
  }
}

// Where the input runs out decides what is in doubt: the byte after a whole
// item closes that item, a byte inside an item belongs to that item alone.
TEST(ReferenceSettled, MarksTheItemThatTheMissingByteCloses) {
  LzmaSymbolWriter w(3, 0, 2);
  w.literals_ending_low("settled ");
  const auto items = static_cast<uint32_t>(w.produced().size());
  Data data = w.finish();
  data.resize(w.bytes_needed() - 1);

  const ReferenceDecoded d = reference_decode(3, 0, 2, data, items, kOutputFill);

  EXPECT_TRUE(d.result.data_error);
  EXPECT_EQ(d.result.produced, items);
  EXPECT_EQ(d.result.settled, items - 1);
}

TEST(ReferenceSettled, IsAllThatWasWrittenWhenTheInputEndsInsideAnItem) {
  LzmaSymbolWriter w(3, 0, 2);
  w.literals("abc");
  const uint32_t needed = w.bytes_needed();
  w.end_marker();
  Data data = w.finish();
  data.resize(needed + 2);

  const ReferenceDecoded d = reference_decode(3, 0, 2, data, 10, kOutputFill);

  EXPECT_TRUE(d.result.data_error);
  EXPECT_EQ(d.result.produced, 3u);
  EXPECT_EQ(d.result.settled, 3u);
}

struct Comparison {
  const char* name;
  ReferenceResult result;
  std::string other;  // '.' stands for the fill
  int64_t first_difference;
};

void PrintTo(const Comparison& c, std::ostream* os) { *os << c.name; }

// The reference wrote "abcd" on every line; where it stopped differs.
const Comparison kComparisons[] = {
    {"same_bytes", {false, 4, 4}, "abcd..", -1},
    {"byte_differs", {false, 4, 4}, "abXd..", 2},
    {"byte_written_past_the_reference", {false, 4, 4}, "abcdX.", 4},
    {"last_item_left_out", {true, 4, 2}, "ab....", -1},
    {"last_item_written", {true, 4, 2}, "abcd..", -1},
    {"last_item_half_written", {true, 4, 2}, "abc...", 3},
    {"byte_below_the_last_item_differs", {true, 4, 2}, "aX....", 1},
};

class ReferenceComparison : public testing::TestWithParam<Comparison> {};

TEST_P(ReferenceComparison, AllowsOnlyTheLastItemLeftOut) {
  const Comparison& c = GetParam();
  std::string other = c.other;
  for (char& ch : other) ch = ch == '.' ? static_cast<char>(kOutputFill) : ch;
  const std::string reference = "abcd" + std::string(2, static_cast<char>(kOutputFill));
  EXPECT_EQ(
      first_unexplained_difference(c.result, reinterpret_cast<const uint8_t*>(reference.data()),
                                   reinterpret_cast<const uint8_t*>(other.data()),
                                   static_cast<uint32_t>(other.size()), kOutputFill),
      c.first_difference);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReferenceComparison, testing::ValuesIn(kComparisons),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kastrel::test
