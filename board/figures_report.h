// The figures of a boot as lines of text, for kastrel-board --figures and
// for board-bench.
#pragma once

#include <string>

#include "board/board.h"

namespace kastrel::board {

std::string figures_report(const BootResult& result, double wall_seconds);

}  // namespace kastrel::board
