// Boot image files built by the kastrel-image tool itself at properties that
// liblzma cannot encode, booted on the board through to the kernel.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "image/boot_image_link.h"
#include "image/file_io.h"
#include "image/temporary_directory.h"
#include "tests/e2e/e2e_support.h"

namespace kastrel::e2e {
namespace {

struct ToolCase {
  const char* name;
  std::vector<std::string> options;
  // The expected first stream byte, (pb * 5 + lp) * 9 + lc: 8, 4, 4 gives 24 * 9 + 8 = 224.
  uint8_t properties;
};

// GoogleTest prints the parameter with this in failure messages, instead of dumping its raw bytes.
std::ostream& operator<<(std::ostream& out, const ToolCase& c) { return out << c.name; }

class ToolBuiltImage : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolBuiltImage, BootsAndRunsTheKernel) {
  const ToolCase& c = GetParam();
  const Bytes kernel = hello_kernel(48 * 1024);
  image::TemporaryDirectory directory;
  const std::string kernel_file = directory.file("kernel.bin");
  const std::string output = directory.file("boot.elf");
  image::write_file_atomically(kernel_file, kernel, "kernel");
  std::vector<std::string> argv = {KASTREL_TEST_IMAGE_TOOL, kernel_file, "-o", output};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  const image::ProgramResult built = image::run_program(argv);
  // Fatal, because the steps below need the output file and the tool's summary line.
  ASSERT_EQ(built.status, 0) << built.output;

  // The stream ends the segment; the summary line gives its length.
  std::smatch payload;
  ASSERT_TRUE(std::regex_search(built.output, payload, std::regex("payload ([0-9]+) bytes")))
      << built.output;
  const Bytes file = image::read_file(output, "boot image file");
  // Offset 0x44 is p_filesz, the segment's length in the file. The segment starts at 0x1000, so
  // going back from its end by the payload length finds the stream header.
  const uint32_t segment_size =
      file.at(0x44) | file.at(0x45) << 8 | file.at(0x46) << 16 | uint32_t{file.at(0x47)} << 24;
  const size_t stream_start = 0x1000 + segment_size - std::stoul(payload[1]);
  EXPECT_EQ(file.at(stream_start), c.properties);
  // Header bytes 5 to 12 hold the unpacked size, low byte first: 48 KiB is 0xC000, so 00 C0 and
  // then zeros.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(file.at(stream_start + 5 + i), uint8_t(uint64_t{kernel.size()} >> (8 * i))) << i;

  board::BootOptions options;
  options.run_kernel = true;
  const auto r = board::boot(file, options);
  ASSERT_EQ(r.outcome, board::Outcome::kHandOff) << r.message;
  // Only the front is compared, since the kernel runs here too and may add serial output after the
  // loader's.
  EXPECT_EQ(serial_text(r).substr(0, success_output().size()), success_output());
  EXPECT_TRUE(r.kernel == kernel);
  ASSERT_TRUE(r.kernel_outcome.has_value());
  EXPECT_EQ(*r.kernel_outcome, board::Outcome::kHalt) << r.kernel_message;
}

// liblzma requires lc + lp <= 4; these cases have sums of 12, the format's largest, and 5, just
// past that limit.
INSTANTIATE_TEST_SUITE_P(
    Properties, ToolBuiltImage,
    ::testing::Values(ToolCase{"Lc8Lp4Pb4", {"--lc", "8", "--lp", "4", "--pb", "4"}, 224},
                      ToolCase{"Lc3Lp2Pb2", {"--lc", "3", "--lp", "2", "--pb", "2"}, 111}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kastrel::e2e
