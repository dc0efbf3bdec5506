// board-bench [IMAGE]: the boot cost on the emulated board with every check
// on. Instruction counts are the deterministic figures; the wall time shows
// what the board itself costs. Without IMAGE it boots a synthetic workload
// that writes, flushes and enters a 16 MiB kernel.
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/boot_file.h"
#include "board/figures_report.h"

int main(int argc, char** argv) {
  using namespace kastrel::board;
  const bool synthetic = argc < 2;
  const std::string path = synthetic ? KASTREL_BOARD_WORKLOAD : argv[1];
  std::vector<uint8_t> file;
  try {
    file = read_boot_file(path);
  } catch (const BootFileError& e) {
    fprintf(stderr, "board-bench: error: %s\n", e.what());
    return 4;
  }
  BootOptions options;
  if (synthetic) options.placement = Placement::kLinkAddress;
  const auto started = std::chrono::steady_clock::now();
  const BootResult result = boot(file, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("image:              %s%s\n", path.c_str(), synthetic ? " (synthetic 16 MiB kernel)" : "");
  printf("outcome:            %s: %s\n", outcome_name(result.outcome), result.message.c_str());
  fputs(figures_report(result, seconds).c_str(), stdout);
  return result.outcome == Outcome::kHandOff ? 0 : 1;
}
