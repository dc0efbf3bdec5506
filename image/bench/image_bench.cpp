// image-bench: the image build on a large kernel-like input (the cross
// toolchain's MIPS libraries), next to xz's and the LZMA SDK's LZMA-alone
// encoders at the same lc, lp and pb. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/memory_map.h"
#include "image/bench/mips_code_corpus.h"
#include "image/image_build.h"
#include "image/image_error.h"
#include "image/temporary_directory.h"

namespace kastrel::image {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMinInput = 16u << 20;

struct Figure {
  std::string name;
  double seconds;
  uint64_t bytes;
};

template <typename Work>
double timed(Work work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_reference(const std::vector<std::string>& argv, const std::string& output,
                   const std::string& name, std::vector<Figure>& figures) {
  ProgramResult result{};
  double seconds = timed([&] { result = run_program(argv); });
  if (result.status != 0) {
    std::printf("image-bench: %s failed: %s\n", name.c_str(), result.output.c_str());
    return;
  }
  figures.push_back({name, seconds, fs::file_size(output)});
}

int run() {
  size_t files = 0;
  const Bytes kernel = mips_code_corpus(kMaxKernelSize, files);
  if (kernel.size() < kMinInput)
    throw ImageError("only " + std::to_string(kernel.size()) +
                     " bytes of MIPS libraries found, fewer than the 16 MiB wanted");

  TemporaryDirectory directory;
  const std::string input = directory.file("kernel.bin");
  write_file_atomically(input, kernel, "kernel");
  const CompressOptions options;  // the tool's defaults
  const uint32_t dict = dictionary_size_for(kernel.size());
  const int dict_log = static_cast<int>(std::ceil(std::log2(double(dict))));

  std::vector<Figure> figures;
  ImageFile image;
  double seconds =
      timed([&] { image = build_image_file(kernel, input, options, default_tool_paths()); });
  figures.push_back({"kastrel-image (9e, whole build)", seconds, image.stream.size()});

  const std::string lzma_settings = "lc=1,lp=2,pb=2,dict=" + std::to_string(dict);
  run_reference({KASTREL_BENCH_XZ, "--format=lzma", "--lzma1=preset=9e," + lzma_settings, "-k",
                 "-f", "-S", ".xz", input},
                input + ".xz", "xz --format=lzma -9e", figures);
  const std::string alone_out = directory.file("kernel.lzma");
  run_reference({KASTREL_BENCH_LZMA_ALONE, "e", input, alone_out, "-lc1", "-lp2", "-pb2",
                 "-d" + std::to_string(dict_log), "-a1", "-fb273", "-mfbt4"},
                alone_out, "lzma_alone -a1 -fb273 -d" + std::to_string(dict_log), figures);

  std::printf("image-bench: input %zu bytes from %zu MIPS libraries; lc 1, lp 2, pb 2\n",
              kernel.size(), files);
  const Figure* alone = figures.back().name.rfind("lzma_alone", 0) == 0 ? &figures.back() : nullptr;
  std::printf("  %-34s %9s %14s %8s %12s %12s\n", "encoder", "seconds", "payload bytes", "ratio",
              "size/alone", "time/alone");
  for (const Figure& f : figures) {
    std::printf("  %-34s %9.2f %14llu %7.2f%%", f.name.c_str(), f.seconds,
                static_cast<unsigned long long>(f.bytes), 100.0 * f.bytes / kernel.size());
    if (alone)
      std::printf(" %12.4f %12.3f", double(f.bytes) / alone->bytes, f.seconds / alone->seconds);
    std::printf("\n");
  }
  if (alone) {
    const Figure& ours = figures.front();
    bool met = ours.bytes <= alone->bytes && ours.seconds <= alone->seconds;
    std::printf("  goal (payload and time no more than lzma_alone's): %s\n",
                met ? "met" : "missed");
  }
  return 0;
}

}  // namespace
}  // namespace kastrel::image

int main() {
  try {
    return kastrel::image::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image-bench: error: %s\n", e.what());
    return 1;
  }
}
