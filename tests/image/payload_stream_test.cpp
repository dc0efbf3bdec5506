// The payload stream as the image build writes it: its header, and data that
// both liblzma and the loader's own decoder unpack back to the kernel.
#include "image/payload_stream.h"

#include <LzmaDec.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>

#include "image/elf_reader.h"
#include "image/image_build.h"
#include "image/image_error.h"
#include "image_test_support.h"

namespace kastrel::image {
namespace {

// Strict raw decode: the exact size given, and an end marker is an error.
Bytes decode_without_end_marker(const Bytes& stream) {
  StreamHeader header = decode_stream_header(stream);
  lzma_options_lzma options{};
  options.dict_size = header.dict_size;
  options.lc = header.properties % 9;
  options.lp = header.properties / 9 % 5;
  options.pb = header.properties / 45;
  lzma_set_ext_size(options, header.unpacked_size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
  Bytes out(header.unpacked_size + 1);
  s.next_in = stream.data() + kStreamHeaderSize;
  s.avail_in = stream.size() - kStreamHeaderSize;
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  EXPECT_EQ(r, LZMA_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes left over after the stream's end";
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

// The LZMA SDK decoder as the loader calls it: one call, memory to memory.
Bytes decode_like_the_loader(const Bytes& stream) {
  StreamHeader header = decode_stream_header(stream);
  Bytes out(header.unpacked_size);
  SizeT out_size = out.size();
  SizeT in_size = stream.size() - kStreamHeaderSize;
  ELzmaStatus status;
  ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); },
                    [](void*, void* p) { std::free(p); }};
  SRes r = LzmaDecode(out.data(), &out_size, stream.data() + kStreamHeaderSize, &in_size,
                      stream.data(), 5, LZMA_FINISH_END, &status, &alloc);
  EXPECT_EQ(r, SZ_OK);
  EXPECT_EQ(status, LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
  EXPECT_EQ(in_size, stream.size() - kStreamHeaderSize) << "the decoder must use the whole stream";
  out.resize(out_size);
  return out;
}

TEST(PayloadStream, BuiltImageCarriesTheKernelWithAnExactHeader) {
  const Bytes kernel = testing::kernel_like_bytes(300001);
  ImageFile image = build_image_file(kernel, "kernel.bin", {}, testing::test_tools());

  // Find the stream inside the file through the linked image's symbols.
  ElfFile linked(image.linked_elf, "linked image");
  uint32_t start = *linked.symbol("kastrel_stream_start") - 0x82000000u;
  uint32_t end = *linked.symbol("kastrel_stream_end") - 0x82000000u;
  ASSERT_EQ(end, image.boot_image.size()) << "the stream is the image's last item";
  const Bytes stream(image.file.begin() + 0x1000 + start, image.file.begin() + 0x1000 + end);
  EXPECT_EQ(stream, image.stream);

  const uint8_t expected_header[13] = {0x6D, 0x00, 0x00, 0x06, 0x00,  // lc1 lp2 pb2, 384 KiB
                                       0xE1, 0x93, 0x04, 0x00,        // 300001
                                       0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(expected_header, expected_header + 13, stream.begin()));
  EXPECT_EQ(decode_without_end_marker(stream), kernel);
  EXPECT_EQ(decode_like_the_loader(stream), kernel);
}

struct SettingsCase {
  uint32_t lc, lp, pb;
  uint8_t properties;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << "lc " << c.lc << ", lp " << c.lp << ", pb " << c.pb << ": " << int{c.properties};
}

class StreamSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StreamSettings, PropertiesByteAndDataAgree) {
  const SettingsCase c = GetParam();
  const Bytes kernel = testing::kernel_like_bytes(40000, c.properties);
  CompressOptions options;
  options.lc = c.lc;
  options.lp = c.lp;
  options.pb = c.pb;
  options.level = 6;
  const Bytes stream = compress_kernel(kernel, options);
  EXPECT_EQ(stream[0], c.properties);
  EXPECT_EQ(decode_without_end_marker(stream), kernel);
  EXPECT_EQ(decode_like_the_loader(stream), kernel);
}

INSTANTIATE_TEST_SUITE_P(Corners, StreamSettings,
                         ::testing::Values(SettingsCase{0, 0, 0, 0}, SettingsCase{4, 0, 0, 4},
                                           SettingsCase{0, 4, 0, 36}, SettingsCase{0, 0, 4, 180},
                                           SettingsCase{1, 2, 2, 0x6D}, SettingsCase{2, 2, 4, 200}),
                         [](const auto& info) {
                           return "properties_" + std::to_string(info.param.properties);
                         });

TEST(PayloadStream, OneByteKernel) {
  const Bytes stream = compress_kernel(Bytes{0x42}, {});
  EXPECT_EQ(decode_stream_header(stream).unpacked_size, 1u);
  EXPECT_EQ(decode_like_the_loader(stream), Bytes{0x42});
}

TEST(PayloadStream, DictionaryCoversTheKernelUnlessGiven) {
  struct Case {
    uint64_t kernel_size;
    uint32_t dict;
  } cases[] = {{1, 4096},           {4096, 4096},         {4097, 6144},
               {6145, 8192},        {8745539, 12u << 20}, {1u << 25, 1u << 25},
               {33550336, 1u << 25}};
  for (const Case& c : cases)
    EXPECT_EQ(dictionary_size_for(c.kernel_size), c.dict) << c.kernel_size;

  CompressOptions options;
  options.dict_size = 2u << 20;
  const Bytes stream = compress_kernel(testing::kernel_like_bytes(5000), options);
  EXPECT_EQ(decode_stream_header(stream).dict_size, 2u << 20);
}

TEST(PayloadStream, RefusesSettingsOutOfRange) {
  struct Case {
    uint32_t lc, lp, pb, level;
    const char* message;
  } cases[] = {{9, 0, 0, 9, "lc '9' is out of range: 0 to 8"},
               {0, 5, 0, 9, "lp '5' is out of range: 0 to 4"},
               {0, 0, 5, 9, "pb '5' is out of range: 0 to 4"},
               {3, 2, 2, 9, "lc + lp '3 + 2' is over liblzma's limit of 4"},
               {1, 2, 2, 10, "level '10' is out of range: 0 to 9"}};
  for (const Case& c : cases) {
    CompressOptions options;
    options.lc = c.lc;
    options.lp = c.lp;
    options.pb = c.pb;
    options.level = c.level;
    try {
      compress_kernel(Bytes(100, 1), options);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kastrel::image
