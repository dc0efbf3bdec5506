// boot-bench [--kernel FILE]: the cost of a boot on the emulated board, in
// executed instructions and estimated cycles (both deterministic), by phase
// and per kernel byte, next to the LZMA SDK's decoder built alone at -Os and
// at -O2 and decoding the same stream from memory to memory. FILE is a raw
// kernel; without it, 16 MiB of toolchain libraries stand in, which compress
// far better than a kernel and so flatter the per-byte figures. Prints
// figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "boot/memory_map.h"
#include "image/bench/mips_code_corpus.h"
#include "image/elf_wrapper.h"
#include "image/file_io.h"
#include "image/image_build.h"
#include "image/image_error.h"
#include "image/temporary_directory.h"

namespace kastrel {
namespace {

constexpr size_t kCorpusSize = 16u << 20;
constexpr double kInstructionGoal = 0.96;  // of the decoder alone, the lower of -Os and -O2
constexpr double kCycleGoal = 0.98;        // of the decoder alone at -O2
constexpr uint32_t kCodeSizeGoal = 10752;  // code and strings, bytes
constexpr uint32_t kFinishedWithMark = 1, kMaybeFinishedWithoutMark = 4;  // ELzmaStatus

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

struct Run {
  uint64_t instructions = 0, cycles = 0;
};

// The LZMA SDK's decoder alone, built at `level`, on `stream`: placed at the
// link address, run from its first instruction until it halts.
Run decoder_alone(const image::Bytes& stream, const std::string& level, std::string& error) {
  const image::ToolPaths tools{
      KASTREL_BENCH_LD, KASTREL_BENCH_DECODER_ALONE_SCRIPT,
      std::string(KASTREL_BENCH_DECODER_ALONE_DIR) + "/decoder_alone_" + level + ".o"};
  const image::LinkedImage linked = image::link_boot_image(stream, tools);
  board::BootOptions options;
  options.placement = board::Placement::kLinkAddress;
  options.stream_offset = static_cast<uint32_t>(linked.boot_image.size() - stream.size());
  const auto r = board::boot(image::wrap_boot_image(linked.boot_image), options);
  const uint32_t outcome = r.final_state.gpr[board::kV0];
  const uint32_t written = r.final_state.gpr[board::kV1];
  const uint32_t status = outcome >> 8;
  uint64_t expected = 0;
  memcpy(&expected, &stream[5], 8);
  if (r.outcome != board::Outcome::kHalt || (outcome & 0xFF) != 0 || written != expected ||
      (status != kFinishedWithMark && status != kMaybeFinishedWithoutMark))
    error = "decoder alone at -" + level + ": " + r.message + ", result " +
            std::to_string(outcome & 0xFF) + ", status " + std::to_string(status) + ", " +
            std::to_string(written) + " bytes";
  return {r.figures.total_instructions(), r.figures.total_cycles()};
}

void row(const char* label, uint64_t instructions, uint64_t cycles, double bytes) {
  std::printf("  %-34s %13llu %8.2f %13llu %8.2f\n", label,
              static_cast<unsigned long long>(instructions), instructions / bytes,
              static_cast<unsigned long long>(cycles), cycles / bytes);
}

int run(int argc, char** argv) {
  std::string kernel_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
      kernel_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kastrel-boot-bench [--kernel FILE]\n");
      return 2;
    }
  }
  image::Bytes kernel;
  if (!kernel_path.empty()) {
    kernel = image::read_file(kernel_path, "kernel", kMaxKernelSize);
    std::printf("kernel: %s, %zu bytes\n", kernel_path.c_str(), kernel.size());
  } else {
    size_t files = 0;
    kernel = image::mips_code_corpus(kCorpusSize, files);
    std::printf(
        "kernel: no --kernel given, so %zu bytes of MIPS code from %zu toolchain libraries;\n"
        "        they compress far better than a real kernel: per-byte figures flatter\n",
        kernel.size(), files);
  }

  const auto built = image::build_image_file(kernel, "kernel", {}, image::default_tool_paths());
  const uint32_t code_size = static_cast<uint32_t>(built.boot_image.size() - built.stream.size());
  std::printf("boot image: S = %zu bytes, payload %zu bytes (%.3f of the kernel)\n",
              built.boot_image.size(), built.stream.size(),
              static_cast<double>(built.stream.size()) / static_cast<double>(kernel.size()));
  std::printf("loader code and strings: %u bytes (goal %u)\n", code_size, kCodeSizeGoal);

  board::BootOptions options;
  options.stream_offset = code_size;
  options.counted_ranges = decoder_ranges(built.linked_elf);
  const auto start = std::chrono::steady_clock::now();
  // The three boots are independent boards: run them side by side.
  std::string os_error, o2_error;
  auto os =
      std::async(std::launch::async, [&] { return decoder_alone(built.stream, "Os", os_error); });
  auto o2 =
      std::async(std::launch::async, [&] { return decoder_alone(built.stream, "O2", o2_error); });
  const auto r = board::boot(built.file, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Run alone_os = os.get(), alone_o2 = o2.get();
  if (r.outcome != board::Outcome::kHandOff || r.kernel != kernel) {
    std::printf("boot failed: %s\n", r.message.c_str());
    return 1;
  }
  for (const std::string& e : {os_error, o2_error})
    if (!e.empty()) {
      std::printf("%s\n", e.c_str());
      return 1;
    }

  const auto& f = r.figures;
  uint64_t decoder = 0, decoder_cycles = 0;
  for (uint64_t n : f.counted_instructions) decoder += n;
  for (uint64_t n : f.counted_cycles) decoder_cycles += n;
  const uint64_t total = f.load_phase_instructions + f.link_phase_instructions;
  const uint64_t cycles = f.load_phase_cycles + f.link_phase_cycles;
  const double bytes = static_cast<double>(kernel.size());
  std::printf("%-36s %13s %8s %13s %8s\n", "", "instructions", "/byte", "est. cycles", "/byte");
  row("whole boot, entry to the kernel", total, cycles, bytes);
  row("  entry routine at the load address", f.load_phase_instructions, f.load_phase_cycles, bytes);
  row("  loader at the link address", f.link_phase_instructions, f.link_phase_cycles, bytes);
  row("  of which inside the decoder", decoder, decoder_cycles, bytes);
  row("  loader's own work", total - decoder, cycles - decoder_cycles, bytes);
  row("decoder alone, -Os", alone_os.instructions, alone_os.cycles, bytes);
  row("decoder alone, -O2", alone_o2.instructions, alone_o2.cycles, bytes);
  const double instruction_ratio =
      static_cast<double>(total) /
      static_cast<double>(std::min(alone_os.instructions, alone_o2.instructions));
  const double cycle_ratio = static_cast<double>(cycles) / static_cast<double>(alone_o2.cycles);
  std::printf("whole boot / decoder alone:\n");
  std::printf("  instructions / the lower of -Os and -O2   %.4f  (goal %.2f)\n", instruction_ratio,
              kInstructionGoal);
  std::printf("  estimated cycles / -O2                    %.4f  (goal %.2f)\n", cycle_ratio,
              kCycleGoal);
  std::printf(
      "whole boot: %.3f cycles per instruction, %llu stall cycles, %llu of %llu branches\n"
      "            mispredicted, %llu indirect jumps\n",
      static_cast<double>(cycles) / static_cast<double>(total),
      static_cast<unsigned long long>(f.stall_cycles),
      static_cast<unsigned long long>(f.mispredicted_branches),
      static_cast<unsigned long long>(f.conditional_branches),
      static_cast<unsigned long long>(f.indirect_jumps));
  std::printf("board wall time of the boot: %.2f s (the decoder-alone boards ran beside it)\n",
              seconds);
  return 0;
}

}  // namespace
}  // namespace kastrel

int main(int argc, char** argv) {
  try {
    return kastrel::run(argc, argv);
  } catch (const kastrel::image::ImageError& e) {
    std::fprintf(stderr, "kastrel-boot-bench: error: %s\n", e.what());
    return 1;
  }
}
