// The payload stream as the image build writes it: its header, and data that
// both liblzma and the loader's own decoder unpack back to the kernel.
#include "image/payload_stream.h"

#include <LzmaDec.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
  // The byte holds (pb * 5 + lp) * 9 + lc, undone here: 0x6D is 109, so lc = 109 % 9 = 1, lp = 12
  // % 5 = 2 and pb = 109 / 45 = 2.
  options.lc = header.properties % 9;
  options.lp = header.properties / 9 % 5;
  options.pb = header.properties / 45;
  // Gives the decoder the exact size. The extension flags stay 0 from options{} above, which is
  // what makes liblzma reject an end marker when the size is known.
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
  // Cut to what was really written, so a short decode differs from the kernel when the caller
  // compares them.
  out.resize(s.total_out);
  // Frees the decoder's memory. The checks above are non-fatal, so this line is reached when they
  // fail too.
  lzma_end(&s);
  return out;
}

// The LZMA SDK decoder as the loader calls it: one call, memory to memory.
Bytes decode_like_the_loader(const Bytes& stream) {
  StreamHeader header = decode_stream_header(stream);
  Bytes out(header.unpacked_size);
  // Both sizes go in as the room or data available and come back as the amounts written and read,
  // which the checks below rely on.
  SizeT out_size = out.size();
  SizeT in_size = stream.size() - kStreamHeaderSize;
  ELzmaStatus status;
  ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); },
                    [](void*, void* p) { std::free(p); }};
  // The first five header bytes, properties and dictionary size, are passed as they stand, in the
  // SDK's own format. LZMA_FINISH_END requires the stream to end where the output does.
  SRes r = LzmaDecode(out.data(), &out_size, stream.data() + kStreamHeaderSize, &in_size,
                      stream.data(), 5, LZMA_FINISH_END, &status, &alloc);
  EXPECT_EQ(r, SZ_OK);
  // This status means the output was filled with no end marker seen; a stream with a marker would
  // give LZMA_STATUS_FINISHED_WITH_MARK.
  EXPECT_EQ(status, LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
  EXPECT_EQ(in_size, stream.size() - kStreamHeaderSize) << "the decoder must use the whole stream";
  out.resize(out_size);
  return out;
}

// Leaves level, dictionary and the rest at the CompressOptions defaults. With kBest the encoder is
// chosen from the settings; a named one is kept.
CompressOptions settings(uint32_t lc, uint32_t lp, uint32_t pb, Encoder encoder = Encoder::kBest) {
  CompressOptions options;
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  options.encoder = encoder;
  return options;
}

CompressOptions with_level(CompressOptions options, uint32_t level, bool extreme) {
  options.level = level;
  options.extreme = extreme;
  return options;
}

CompressOptions with_dictionary(CompressOptions options, uint32_t dict_size) {
  options.dict_size = dict_size;
  return options;
}

TEST(PayloadStream, BuiltImageCarriesTheKernelWithAnExactHeader) {
  const Bytes kernel = testing::kernel_like_bytes(300001);
  ImageFile image = build_image_file(kernel, "kernel.bin", {}, testing::test_tools());

  // Find the stream inside the file through the linked image's symbols.
  ElfFile linked(image.linked_elf, "linked image");
  // Symbols are addresses and the image is linked at 0x82000000, so the difference is an offset
  // into the boot image.
  uint32_t start = *linked.symbol("kastrel_stream_start") - 0x82000000u;
  uint32_t end = *linked.symbol("kastrel_stream_end") - 0x82000000u;
  ASSERT_EQ(end, image.boot_image.size()) << "the stream is the image's last item";
  // The boot image starts 0x1000 bytes into the file, so both offsets move by that much.
  const Bytes stream(image.file.begin() + 0x1000 + start, image.file.begin() + 0x1000 + end);
  EXPECT_EQ(stream, image.stream);

  // One properties byte, a four-byte dictionary size and an eight-byte unpacked size,
  // little-endian. 300001 is 0x000493E1; its dictionary is 384 KiB, 0x60000, as 256 KiB would not
  // cover it.
  const uint8_t expected_header[13] = {0x6D, 0x00, 0x00, 0x06, 0x00,  // lc1 lp2 pb2, 384 KiB
                                       0xE1, 0x93, 0x04, 0x00,        // 300001
                                       0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(expected_header, expected_header + 13, stream.begin()));
  EXPECT_EQ(decode_without_end_marker(stream), kernel);
  EXPECT_EQ(decode_like_the_loader(stream), kernel);
}

struct SettingsCase {
  uint32_t lc, lp, pb;
  // Written out in each case instead of computed, so the test does not repeat the encoder's
  // formula: lc 8, lp 4, pb 4 gives (4 * 5 + 4) * 9 + 8 = 224, the largest.
  uint8_t properties;
  Encoder encoder;
};

std::string encoder_label(Encoder encoder) {
  return encoder == Encoder::kLzmaSdk ? "lzma_sdk" : "liblzma";
}

std::ostream& operator<<(std::ostream& out, const SettingsCase& c) {
  return out << encoder_label(c.encoder) << " lc " << c.lc << " lp " << c.lp << " pb " << c.pb;
}

class StreamSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StreamSettings, PropertiesByteAndDataAgree) {
  const SettingsCase c = GetParam();
  const Bytes kernel = testing::kernel_like_bytes(40000, c.properties);
  const Bytes stream = compress_kernel(kernel, settings(c.lc, c.lp, c.pb, c.encoder));
  EXPECT_EQ(stream[0], c.properties);
  // liblzma decodes lc + lp up to 4 only.
  if (c.lc + c.lp <= kLiblzmaMaxLcPlusLp) EXPECT_EQ(decode_without_end_marker(stream), kernel);
  EXPECT_EQ(decode_like_the_loader(stream), kernel);
}

// The liblzma cases keep lc + lp at 4 or less; the SDK ones go up to 8 + 4, and those over 4 are
// checked with the loader's decoder alone.
INSTANTIATE_TEST_SUITE_P(Corners, StreamSettings,
                         ::testing::Values(SettingsCase{0, 0, 0, 0, Encoder::kLiblzma},
                                           SettingsCase{4, 0, 0, 4, Encoder::kLiblzma},
                                           SettingsCase{0, 4, 0, 36, Encoder::kLiblzma},
                                           SettingsCase{0, 0, 4, 180, Encoder::kLiblzma},
                                           SettingsCase{1, 2, 2, 0x6D, Encoder::kLiblzma},
                                           SettingsCase{2, 2, 4, 200, Encoder::kLiblzma},
                                           SettingsCase{0, 0, 0, 0, Encoder::kLzmaSdk},
                                           SettingsCase{1, 2, 2, 0x6D, Encoder::kLzmaSdk},
                                           SettingsCase{3, 2, 2, 111, Encoder::kLzmaSdk},
                                           SettingsCase{8, 0, 0, 8, Encoder::kLzmaSdk},
                                           SettingsCase{0, 4, 4, 216, Encoder::kLzmaSdk},
                                           SettingsCase{8, 4, 4, 224, Encoder::kLzmaSdk}),
                         [](const auto& info) {
                           // The encoder is part of the name because properties 0 and 109 occur
                           // for both, and names within a suite must be unique.
                           return encoder_label(info.param.encoder) + "_properties_" +
                                  std::to_string(info.param.properties);
                         });

TEST(PayloadStream, EncoderIsTheOneMeasuredSmallerAtTheSettings) {
  // Without a named encoder, lc + lp over 4 gives the SDK at each level tried, while level 9 or a
  // dictionary one byte over 1 GiB moves 1, 2, 2 to liblzma. encoder_for only chooses: 3, 2, 2
  // with liblzma named is returned as it stands, though compress_kernel refuses it.
  const struct Case {
    CompressOptions options;
    Encoder chosen;
  } cases[] = {
      {settings(1, 2, 2), Encoder::kLzmaSdk},
      {with_level(settings(1, 2, 2), 9, false), Encoder::kLiblzma},
      {with_dictionary(settings(1, 2, 2), (1u << 30) + 1), Encoder::kLiblzma},
      {settings(1, 2, 0), Encoder::kLiblzma},
      {settings(3, 0, 2), Encoder::kLiblzma},
      {settings(4, 0, 0), Encoder::kLiblzma},
      {with_level(settings(0, 4, 0), 6, false), Encoder::kLiblzma},
      {settings(3, 2, 2), Encoder::kLzmaSdk},
      {with_level(settings(5, 0, 0), 9, false), Encoder::kLzmaSdk},
      {settings(8, 4, 4), Encoder::kLzmaSdk},
      {settings(3, 2, 2, Encoder::kLiblzma), Encoder::kLiblzma},  // a named encoder is kept
      {settings(0, 0, 0, Encoder::kLzmaSdk), Encoder::kLzmaSdk},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encoder_for(c.options), c.chosen)
        << c.options.lc << " " << c.options.lp << " " << c.options.pb;
}

TEST(PayloadStream, LzmaSdkStreamHasTheExactHeaderAndNoEndMarker) {
  const Bytes kernel = testing::kernel_like_bytes(300001);
  // lc + lp is 12, beyond what liblzma decodes, so the default choice falls on the SDK and only
  // the loader's decoder can check the data.
  const Bytes stream = compress_kernel(kernel, settings(8, 4, 4));
  const uint8_t expected_header[13] = {0xE0, 0x00, 0x00, 0x06, 0x00,  // lc8 lp4 pb4, 384 KiB
                                       0xE1, 0x93, 0x04, 0x00,        // 300001
                                       0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(expected_header, expected_header + 13, stream.begin()));
  // The whole stream is used up by exactly the kernel's bytes, with no marker.
  EXPECT_EQ(decode_like_the_loader(stream), kernel);
}

TEST(PayloadStream, ReportsProgressUpToTheWholeKernel) {
  for (Encoder encoder : {Encoder::kLiblzma, Encoder::kLzmaSdk}) {
    SCOPED_TRACE(encoder_label(encoder));
    const Bytes kernel = testing::kernel_like_bytes(600000);
    std::vector<uint64_t> reported;
    CompressOptions options;
    options.encoder = encoder;
    options.level = 1;
    options.progress = [&](uint64_t done, uint64_t total) {
      EXPECT_EQ(total, kernel.size());
      reported.push_back(done);
    };
    compress_kernel(kernel, options);
    // Fatal, since front() and back() need an entry. Two or more reports, the first below the
    // total, show that progress is given during the work; equal neighbours still count as sorted.
    ASSERT_GE(reported.size(), 2u);
    EXPECT_LT(reported.front(), kernel.size());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), kernel.size());
  }
}

TEST(PayloadStream, OneByteKernel) {
  const Bytes stream = compress_kernel(Bytes{0x42}, {});
  EXPECT_EQ(decode_stream_header(stream).unpacked_size, 1u);
  EXPECT_EQ(decode_like_the_loader(stream), Bytes{0x42});
}

TEST(PayloadStream, DictionaryCoversTheKernelUnlessGiven) {
  // Sizes step through powers of two and one and a half times them, from 4096 up: 4097 takes 6144,
  // 6145 takes 8192, and 8745539, over 8 MiB, takes 12 MiB.
  struct Case {
    uint64_t kernel_size;
    uint32_t dict;
  } cases[] = {{1, 4096},           {4096, 4096},         {4097, 6144},
               {6145, 8192},        {8745539, 12u << 20}, {1u << 25, 1u << 25},
               {33550336, 1u << 25}};
  for (const Case& c : cases)
    EXPECT_EQ(dictionary_size_for(c.kernel_size), c.dict) << c.kernel_size;

  // Left to itself, a 5000-byte kernel would get 6144; the given 2 MiB must reach the header
  // unchanged.
  CompressOptions options;
  options.dict_size = 2u << 20;
  const Bytes stream = compress_kernel(testing::kernel_like_bytes(5000), options);
  EXPECT_EQ(decode_stream_header(stream).dict_size, 2u << 20);
}

TEST(PayloadStream, RefusesSettingsOutOfRange) {
  // One byte over the SDK's limit. With 1, 2, 2 and no named encoder, encoder_for turns to liblzma
  // at this size, so the cases here force the SDK by name or through lc + lp.
  constexpr uint32_t kOverSdkLimit = (1u << 30) + 1;
  const struct Case {
    CompressOptions options;
    const char* message;
  } cases[] = {
      {settings(9, 0, 0), "lc '9' is out of range: 0 to 8"},
      {settings(0, 5, 0), "lp '5' is out of range: 0 to 4"},
      {settings(0, 0, 5), "pb '5' is out of range: 0 to 4"},
      {with_level(settings(1, 2, 2), 10, false), "level '10' is out of range: 0 to 9"},
      {settings(3, 2, 2, Encoder::kLiblzma), "lc + lp '3 + 2' is over liblzma's limit of 4"},
      {with_level(settings(3, 2, 2), 9, true),
       "level '9e': the LZMA SDK's encoder, which lc + lp over 4 needs, has no extreme variant"},
      {with_dictionary(settings(3, 2, 2), kOverSdkLimit),
       "dictionary size '1073741825': the LZMA SDK's encoder, which lc + lp over 4 needs, takes "
       "at most 1073741824 bytes (1 GiB)"},
      {with_dictionary(settings(1, 2, 2, Encoder::kLzmaSdk), kOverSdkLimit),
       "dictionary size '1073741825': the LZMA SDK's encoder takes at most 1073741824 bytes "
       "(1 GiB)"},
  };
  for (const Case& c : cases) {
    try {
      compress_kernel(Bytes(100, 1), c.options);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kastrel::image
