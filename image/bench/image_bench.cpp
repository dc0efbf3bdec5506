// image-bench [--kernel FILE]: the whole image build, kastrel-image as a user
// runs it, on a real kernel next to the LZMA SDK's lzma_alone at the same lc,
// lp and pb; and the encoder that the build does not use at those settings.
// Without --kernel it falls back to the cross toolchain's MIPS libraries.
// Prints figures and whether the goals are met; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "boot/memory_map.h"
#include "image/bench/mips_code_corpus.h"
#include "image/boot_image_link.h"
#include "image/image_error.h"
#include "image/payload_stream.h"
#include "image/temporary_directory.h"

namespace kastrel::image {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinFallbackInput = 16u << 20;
constexpr double kPayloadGoal = 0.9997;  // payload size over lzma_alone's
constexpr double kTimeGoal = 0.6;        // whole build time over lzma_alone's
constexpr int kTimedPairs = 3;

template <typename Work>
double timed(Work work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One timed run of a program; its result's output is kept for the caller.
double timed_run(const std::vector<std::string>& argv, std::string& output) {
  ProgramResult result{};
  double seconds = timed([&] { result = run_program(argv); });
  if (result.status != 0) throw ImageError(argv[0] + " failed: " + result.output);
  output = result.output;
  return seconds;
}

uint64_t payload_bytes_of(const std::string& tool_output) {
  std::smatch match;
  if (!std::regex_search(tool_output, match, std::regex("payload ([0-9]+) bytes")))
    throw ImageError("no payload size in kastrel-image's output: " + tool_output);
  return std::stoull(match[1]);
}

struct Row {
  std::string name;
  std::vector<double> seconds;
  uint64_t bytes;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

void print_row(const Row& row, const Row& reference) {
  std::string runs;
  for (double s : row.seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%7.2f", s);
    runs += text;
  }
  std::printf("  %-62s %-22s %13llu %10.5f %9.3f\n", row.name.c_str(), runs.c_str(),
              static_cast<unsigned long long>(row.bytes), double(row.bytes) / reference.bytes,
              row.best() / reference.best());
}

int run(int argc, char** argv) {
  std::string kernel_path;
  if (argc == 3 && std::string(argv[1]) == "--kernel") {
    kernel_path = argv[2];
  } else if (argc != 1) {
    throw ImageError("usage: kastrel-image-bench [--kernel FILE]");
  }

  TemporaryDirectory directory;
  Bytes kernel;
  if (!kernel_path.empty()) {
    kernel = read_file(kernel_path, "kernel");
    std::printf("image-bench: kernel '%s', %zu bytes\n", kernel_path.c_str(), kernel.size());
  } else {
    size_t files = 0;
    kernel = mips_code_corpus(kMaxKernelSize, files);
    if (kernel.size() < kMinFallbackInput)
      throw ImageError("only " + std::to_string(kernel.size()) +
                       " bytes of MIPS libraries found, fewer than the 16 MiB wanted");
    kernel_path = directory.file("kernel.bin");
    write_file_atomically(kernel_path, kernel, "kernel");
    std::printf(
        "image-bench: no --kernel given: falling back to %zu bytes of %zu MIPS libraries, "
        "not a kernel\n",
        kernel.size(), files);
  }

  const CompressOptions defaults;  // the tool's
  const std::string alone_out = directory.file("kernel.lzma");
  const std::string image_out = directory.file("boot.elf");
  const std::vector<std::string> alone = {
      KASTREL_BENCH_LZMA_ALONE, "e", kernel_path, alone_out, "-lc1", "-lp2", "-pb2", "-d25"};
  const std::vector<std::string> build = {KASTREL_BENCH_IMAGE_TOOL, kernel_path, "-o", image_out};

  const Encoder used = encoder_for(defaults);
  Row reference{"lzma_alone e -lc1 -lp2 -pb2 -d25", {}, 0};
  Row ours{std::string("kastrel-image, whole build (") + encoder_name(used) + ")", {}, 0};
  // Back-to-back pairs in alternating order, so that a slow spell of the
  // shared machine hits both sides; each side's best run counts.
  auto run_reference = [&] {
    std::string output;
    reference.seconds.push_back(timed_run(alone, output));
    reference.bytes = fs::file_size(alone_out);
  };
  auto run_ours = [&] {
    std::string output;
    ours.seconds.push_back(timed_run(build, output));
    ours.bytes = payload_bytes_of(output);
  };
  for (int pair = 0; pair < kTimedPairs; ++pair) {
    if (pair % 2 == 0) {
      run_reference();
      run_ours();
    } else {
      run_ours();
      run_reference();
    }
  }

  CompressOptions other = defaults;
  other.encoder = used == Encoder::kLiblzma ? Encoder::kLzmaSdk : Encoder::kLiblzma;
  Row unused{std::string(encoder_name(other.encoder)) + " " + tuned_settings_text(other.encoder) +
                 ", compression only, one run",
             {},
             0};
  unused.seconds.push_back(timed([&] { unused.bytes = compress_kernel(kernel, other).size(); }));

  std::printf("  lc 1, lp 2, pb 2; kastrel-image's defaults: %s %s\n", encoder_name(used),
              tuned_settings_text(used));
  std::printf("  %-62s %-22s %13s %10s %9s\n", "", "seconds", "payload bytes", "size/alone",
              "time/alone");
  for (const Row* row : {&reference, &ours, &unused}) print_row(*row, reference);

  const double size_ratio = double(ours.bytes) / reference.bytes;
  const double time_ratio = ours.best() / reference.best();
  std::printf("  payload ratio %.5f (goal at most %.4f): %s\n", size_ratio, kPayloadGoal,
              size_ratio <= kPayloadGoal ? "met" : "missed");
  std::printf(
      "  whole-build time ratio %.3f (goal at most %.1f): %s; best of %d runs each, in %d "
      "back-to-back pairs, lzma_alone first in every other pair\n",
      time_ratio, kTimeGoal, time_ratio <= kTimeGoal ? "met" : "missed", kTimedPairs, kTimedPairs);
  return 0;
}

}  // namespace
}  // namespace kastrel::image

int main(int argc, char** argv) {
  try {
    return kastrel::image::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image-bench: error: %s\n", e.what());
    return 1;
  }
}
