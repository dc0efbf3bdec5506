// Loading the board's test programs, which the build assembles.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"

namespace kastrel::board::testing {

inline std::vector<uint8_t> program(const std::string& name) {
  std::ifstream in(std::string(KASTREL_BOARD_PROGRAMS) + "/" + name + ".elf", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline BootResult boot_program(const std::string& name, const BootOptions& options = {}) {
  return boot(program(name), options);
}

inline std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace kastrel::board::testing
