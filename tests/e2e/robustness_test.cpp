// Damaged payload streams: whatever happens to the range-coded data, a boot
// ends in the hand-off or in the data-error halt, never in a board fault or a
// hang. KASTREL_SWEEP_VARIANTS sets how many variants of each kind run (the
// e2e-sweep-long target runs many more than the suite).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/payload_stream.h"
#include "tests/e2e/e2e_support.h"

namespace kastrel::e2e {
namespace {

using board::Outcome;

size_t variants() {
  const char* v = std::getenv("KASTREL_SWEEP_VARIANTS");
  return v ? std::strtoul(v, nullptr, 10) : 60;
}

void expect_clean_end(const board::BootResult& r, const std::string& what) {
  if (r.outcome == Outcome::kHandOff) {
    EXPECT_EQ(serial_text(r), success_output()) << what;
  } else {
    ASSERT_EQ(r.outcome, Outcome::kHalt) << what << ": " << r.message;
    EXPECT_EQ(serial_text(r), data_error_output()) << what;
  }
}

class DamagedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = hello_kernel(24 * 1024);
    original_ = image_of_kernel(kernel_);
  }
  Bytes kernel_;
  Image original_;
};

TEST_F(DamagedStreams, ByteFlipsAcrossTheDataEndCleanly) {
  const size_t data = original_.stream.size() - image::kStreamHeaderSize;
  const size_t n = variants();
  const size_t stream_in_file =
      0x1000 + (original_.boot_image.size() - original_.stream.size()) + image::kStreamHeaderSize;
  size_t errors = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = i * data / n;
    Image damaged = original_;
    const uint8_t flip = static_cast<uint8_t>(1u << (i % 8)) | (i % 3 == 0 ? 0x80 : 0);
    damaged.file[stream_in_file + at] ^= flip;
    damaged.boot_image[damaged.boot_image.size() - data + at] ^= flip;
    const auto r = boot(damaged);
    expect_clean_end(r, "flip at data byte " + std::to_string(at));
    errors += r.outcome == Outcome::kHalt;
  }
  std::printf("%zu flipped variants: %zu handed off, %zu halted with a data error\n", n,
              n - errors, errors);
  // Most damage must be noticed; a sweep that never fails tests nothing.
  EXPECT_GT(errors, 0u);
}

TEST_F(DamagedStreams, TruncationsEndCleanly) {
  const size_t data = original_.stream.size() - image::kStreamHeaderSize;
  const size_t n = variants() / 2 + 1;
  for (size_t i = 0; i < n; ++i) {
    const size_t keep = image::kStreamHeaderSize + i * data / n;
    Bytes stream(original_.stream.begin(), original_.stream.begin() + keep);
    const auto r = boot(image_of_stream(stream));
    expect_clean_end(r, "stream cut to " + std::to_string(keep) + " bytes");
    EXPECT_EQ(r.outcome, Outcome::kHalt) << "cut to " << keep;
  }
}

}  // namespace
}  // namespace kastrel::e2e
