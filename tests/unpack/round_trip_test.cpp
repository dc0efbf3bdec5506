// Streams written by real encoders (liblzma, and the LZMA SDK's lzma_alone
// for lc + lp above 4) unpack to exactly the data that went in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "boot/boot_state.h"
#include "boot/payload_stream.h"
#include "tests/unpack/sample_data.h"
#include "tests/unpack/unpack_harness.h"

namespace kastrel::test {
namespace {

// The LZMA SDK's encoder, with the real size in its header and no end marker:
// a whole payload stream. Its files and its banner go to a folder of its own,
// removed with everything in it.
Data encode_lzma_alone(const Data& in, Properties p) {
  std::string dir_name =
      (std::filesystem::temp_directory_path() / "kastrel-unpack-XXXXXX").string();
  if (::mkdtemp(dir_name.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder like " << dir_name;
    return {};
  }
  const std::filesystem::path dir = dir_name;
  const auto src = dir / "in", dst = dir / "out", log = dir / "log";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), in.size());
  const std::string cmd = std::string(KASTREL_LZMA_ALONE) + " e " + src.string() + " " +
                          dst.string() + " -d22 -lc" + std::to_string(p.lc) + " -lp" +
                          std::to_string(p.lp) + " -pb" + std::to_string(p.pb) + " >" +
                          log.string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream l(log);
    ADD_FAILURE() << cmd << "\n" << std::string(std::istreambuf_iterator<char>(l), {});
  }
  std::ifstream f(dst, std::ios::binary);
  Data out{std::istreambuf_iterator<char>(f), {}};
  std::filesystem::remove_all(dir);
  return out;
}

void expect_exact(const Unpacked& u, const Data& original) {
  ASSERT_EQ(u.result, UnpackResult::success);
  ASSERT_TRUE(u.output_guard_intact());
  ASSERT_TRUE(u.table_guard_intact());
  Data kernel = u.kernel();
  ASSERT_TRUE(kernel == original);
  // The comparison would notice one wrong byte anywhere.
  kernel[kernel.size() / 2] ^= 0x01;
  EXPECT_FALSE(kernel == original);
}

struct RoundTrip {
  const char* name;
  std::function<Data()> data;
  Properties props;
  uint32_t preset;
};

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

const RoundTrip kLiblzma[] = {
    {"one_byte", [] { return Data{0x42}; }, {3, 0, 2}, 6},
    {"text", [] { return text(300'000); }, {3, 0, 2}, 6},
    {"text_lp4", [] { return text(100'000); }, {0, 4, 0}, 6},
    {"text_pb4", [] { return text(100'000); }, {4, 0, 4}, 6},
    {"random_4mib_board_properties", [] { return random_bytes(4 << 20); }, {1, 2, 2}, 1},
    {"mips_code_board_properties", mips_code, {1, 2, 2}, 6},
    {"mips_code_lc0_lp2_pb2", mips_code, {0, 2, 2}, 6},
    {"zeros_3mib", [] { return Data(3 << 20, 0); }, {0, 0, 0}, 6},
};

class LiblzmaRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(LiblzmaRoundTrip, UnpacksExactly) {
  const RoundTrip& r = GetParam();
  const Data original = r.data();
  ASSERT_FALSE(original.empty());
  const Data encoded = encode_liblzma(original, r.props.lc, r.props.lp, r.props.pb, r.preset);
  expect_exact(unpack(encoded, r.props, static_cast<uint32_t>(original.size())), original);
}

INSTANTIATE_TEST_SUITE_P(Data, LiblzmaRoundTrip, testing::ValuesIn(kLiblzma),
                         [](const auto& info) { return std::string(info.param.name); });

const RoundTrip kLzmaAlone[] = {
    {"one_byte_lc8_lp4_pb4", [] { return Data{0x42}; }, {8, 4, 4}, 0},
    {"text_lc8_lp4_pb0", [] { return text(200'000); }, {8, 4, 0}, 0},
    {"mips_code_lc8_lp4_pb2", mips_code, {8, 4, 2}, 0},
    {"random_lc4_lp4_pb1", [] { return random_bytes(1 << 20); }, {4, 4, 1}, 0},
};

class LzmaAloneRoundTrip : public testing::TestWithParam<RoundTrip> {};

// The whole stream goes through the header read and the split, as at boot.
TEST_P(LzmaAloneRoundTrip, UnpacksExactlyThroughTheHeader) {
  const RoundTrip& r = GetParam();
  const Data original = r.data();
  const Data stream = encode_lzma_alone(original, r.props);
  ASSERT_GT(stream.size(), 13u);

  set_payload_cursor(stream.data(), stream.data() + stream.size());
  uint8_t header[5];
  read_payload_header(header);
  ASSERT_TRUE(properties_acceptable(header[0]));
  split_properties(header[0]);
  ASSERT_EQ(lzma_lc, r.props.lc);
  ASSERT_EQ(lzma_lp, r.props.lp);
  ASSERT_EQ(lzma_pb, r.props.pb);
  ASSERT_EQ(kernel_size, original.size());

  const Data data(stream.begin() + 13, stream.end());
  expect_exact(unpack(data, r.props, kernel_size), original);
}

INSTANTIATE_TEST_SUITE_P(Data, LzmaAloneRoundTrip, testing::ValuesIn(kLzmaAlone),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged stream never passes for the original: it is refused, or what it
// unpacks to differs.
TEST(DamagedStream, IsRefusedOrUnpacksDifferently) {
  const Data original = text(50'000);
  const Data encoded = encode_liblzma(original, 3, 0, 2, 6);
  for (size_t at : {size_t{5}, encoded.size() / 3, encoded.size() / 2, encoded.size() - 20}) {
    Data damaged = encoded;
    damaged[at] ^= 0x10;
    const Unpacked u = unpack(damaged, {3, 0, 2}, static_cast<uint32_t>(original.size()));
    EXPECT_TRUE(u.result == UnpackResult::data_error || u.kernel() != original) << "byte " << at;
    EXPECT_TRUE(u.output_guard_intact());
  }
}

}  // namespace
}  // namespace kastrel::test
