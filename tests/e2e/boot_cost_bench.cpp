// boot-bench: the cost of a boot on the emulated board for a 16 MiB kernel of
// real MIPS code, in executed instructions (deterministic), by phase and per
// kernel byte, next to the instructions spent inside the LZMA decoder alone.
// Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/bench/mips_code_corpus.h"
#include "image/file_io.h"
#include "image/image_build.h"
#include "image/temporary_directory.h"

namespace kastrel {
namespace {

constexpr size_t kKernelSize = 16u << 20;

// Address ranges of the decoder's functions in the linked loader (every
// function symbol of the LZMA SDK's decoder is named Lzma...).
std::vector<board::AddressRange> decoder_ranges(const image::Bytes& linked_elf) {
  image::TemporaryDirectory dir;
  const std::string path = dir.file("linked.elf");
  image::write_file_atomically(path, linked_elf, "linked loader");
  const auto listing = image::run_program({KASTREL_BENCH_READELF, "-sW", path});
  std::vector<board::AddressRange> ranges;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (type != "FUNC" || name.rfind("Lzma", 0) != 0) continue;
    const uint32_t begin = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    ranges.push_back({begin, begin + static_cast<uint32_t>(std::stoul(size, nullptr, 0))});
  }
  return ranges;
}

int run() {
  size_t files = 0;
  const image::Bytes kernel = image::mips_code_corpus(kKernelSize, files);
  std::printf("kernel: %zu bytes of MIPS code from %zu files\n", kernel.size(), files);

  const auto built = image::build_image_file(kernel, "kernel", {}, image::default_tool_paths());
  std::printf("boot image: S = %zu bytes, payload %zu bytes\n", built.boot_image.size(),
              built.stream.size());

  board::BootOptions options;
  options.stream_offset = static_cast<uint32_t>(built.boot_image.size() - built.stream.size());
  options.counted_ranges = decoder_ranges(built.linked_elf);
  const auto start = std::chrono::steady_clock::now();
  const auto r = board::boot(built.file, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.outcome != board::Outcome::kHandOff || r.kernel != kernel) {
    std::printf("boot failed: %s\n", r.message.c_str());
    return 1;
  }

  const auto& f = r.figures;
  uint64_t decoder = 0;
  for (uint64_t n : f.counted_instructions) decoder += n;
  const uint64_t total = f.load_phase_instructions + f.link_phase_instructions;
  const double bytes = static_cast<double>(kernel.size());
  std::printf("instructions, entry to the kernel's first instruction:\n");
  std::printf("  entry routine at the load address %12llu\n",
              static_cast<unsigned long long>(f.load_phase_instructions));
  std::printf("  loader at the link address        %12llu\n",
              static_cast<unsigned long long>(f.link_phase_instructions));
  std::printf("  of which inside the decoder       %12llu  (%zu functions)\n",
              static_cast<unsigned long long>(decoder), options.counted_ranges.size());
  std::printf("  total                             %12llu  (%.2f per kernel byte)\n",
              static_cast<unsigned long long>(total), total / bytes);
  std::printf("  decoder alone                     %12.2f per kernel byte\n", decoder / bytes);
  std::printf("  loader's own work                 %12llu  (%.3f%% of the decoder's)\n",
              static_cast<unsigned long long>(total - decoder),
              100.0 * static_cast<double>(total - decoder) / static_cast<double>(decoder));
  std::printf("board wall time: %.2f s\n", seconds);
  return 0;
}

}  // namespace
}  // namespace kastrel

int main() { return kastrel::run(); }
