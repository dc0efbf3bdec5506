/*
 * Turns the result of a finished boot into text, one label and value per line, for a caller that
 * prints the returned string. Every row passes through one helper that pads the label, so the
 * values line up in a column. Zero counters are printed too, except those of cache operations,
 * which would otherwise fill 96 rows.
 */
#include "board/figures_report.h"

#include <stdio.h>

namespace kastrel::board {
namespace {

void line(std::string& out, const char* label, const std::string& value) {
  // Labels are padded to 20 columns: the 19 characters of "cycles (estimated):" leave one space
  // before the value.
  char text[64];
  snprintf(text, sizeof text, "%-20s", label);
  out += text + value + "\n";
}

std::string number(uint64_t n) { return std::to_string(n); }

}  // namespace

std::string figures_report(const BootResult& r, double wall_seconds) {
  const Figures& f = r.figures;
  std::string out;
  line(out, "instructions:", number(f.total_instructions()) + " total");
  line(out, "  load address:", number(f.load_phase_instructions));
  line(out, "  link address:", number(f.link_phase_instructions));
  line(out, "  kernel:", number(f.kernel_instructions));
  line(out, "cycles (estimated):", number(f.total_cycles()) + " total");
  line(out, "  load address:", number(f.load_phase_cycles));
  line(out, "  link address:", number(f.link_phase_cycles));
  line(out, "  kernel:", number(f.kernel_cycles));
  line(out, "  stalls:", number(f.stall_cycles));
  line(out, "  branches:",
       number(f.conditional_branches) + " conditional, " + number(f.mispredicted_branches) +
           " mispredicted");
  line(out, "  indirect jumps:", number(f.indirect_jumps));
  line(out, "relocated words:", number(f.relocated_words_written));
  // Indexed like the first dimension of cache_ops, which the board fills by CodeRange value, so
  // these texts must keep that enum's order.
  const char* ranges[] = {"over the relocated range", "over the kernel range", "elsewhere"};
  for (int range = 0; range < 3; ++range)
    for (uint32_t op = 0; op < 32; ++op)
      if (f.cache_ops[range][op] != 0) {
        char label[32];
        snprintf(label, sizeof label, "cache op 0x%02x:", op);
        line(out, label, number(f.cache_ops[range][op]) + " " + ranges[range]);
      }
  line(out, "sync:", number(f.sync_pcs.size()));
  line(out, "serial bytes:", number(f.serial_bytes));
  // The kernel bytes are copied at the hand-off, so a boot that ended before it shows 0 bytes
  // here.
  char kernel[64];
  snprintf(kernel, sizeof kernel, "%zu bytes, crc32 %08x", r.kernel.size(), r.kernel_crc32);
  line(out, "kernel:", kernel);
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.3f s", wall_seconds);
  line(out, "wall time:", seconds);
  return out;
}

}  // namespace kastrel::board
