// kastrel-board IMAGE [OPTIONS]: boots a boot image file on the emulated
// board. The serial output goes to stdout as it is sent; how the boot ended,
// and the figures when asked for, go to stderr.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/boot_file.h"
#include "board/cycle_model.h"
#include "board/figures_report.h"

namespace {

using kastrel::board::BootOptions;
using kastrel::board::BootResult;
using kastrel::board::Outcome;

// The values are the process's exit status and stand as plain digits in the help text, so a change
// here has to be made there too.
enum ExitCode {
  kExitHandOff = 0,
  kExitHalt = 1,
  kExitFault = 2,
  kExitBudget = 3,
  kExitBadInput = 4
};

// The arguments after the text fill its conversions in order: two boot arguments, Status, the
// budget and the file size limit. The two 64-bit values are cast because %llu needs exactly
// unsigned long long.
void print_help() {
  using namespace kastrel::board;
  printf(
      "usage: kastrel-board IMAGE [OPTIONS]\n"
      "Boots the boot image file IMAGE on the emulated board; its serial output goes to stdout,\n"
      "how the boot ended to stderr.\n"
      "\n"
      "  option             value  meaning                                      default\n"
      "  --a0 ... --a3      VALUE  boot argument in a0 ... a3                   0x%08x ... 0x%08x\n"
      "  --status           VALUE  CP0 Status at the entry                      0x%08x\n"
      "  --at-link-address         place the segment at 0x82000000: no copy     off\n"
      "  --stream-offset    N      payload stream header's offset in the image  searched for\n"
      "  --budget           N      instructions before the board gives up       %llu\n"
      "  --run-kernel              let the kernel run on until it halts         off\n"
      "  --dump-kernel      FILE   write the kernel range at the hand-off       not written\n"
      "  --figures                 print instruction, cycle and cache-op counts off\n"
      "  -h, --help                show this table\n"
      "\n"
      "VALUE and N are decimal or 0x hexadecimal; VALUE at most 0xffffffff.\n"
      "exit status: 0 hand-off (with --run-kernel: the kernel then halted), 1 halt, 2 fault,\n"
      "             3 budget exhausted, 4 bad arguments, an image file that cannot be read or\n"
      "             holds more than %llu bytes, or an image the boot ROM refuses\n"
      "\n",
      kDefaultArgs[0], kDefaultArgs[3], kDefaultStatus,
      static_cast<unsigned long long>(kDefaultBudget),
      static_cast<unsigned long long>(kMaxBootFileSize));
  fputs(cycle_model_rules(), stdout);
}

// Being noreturn, it lets read_image() and the value lambda in main() end in a call to it without
// a return statement.
[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "kastrel-board: error: %s\n", message.c_str());
  exit(kExitBadInput);
}

// Picks the base from the prefix instead of passing base 0 to strtoull, which would read a leading
// zero as octal: here "010" is ten and "0x10" is sixteen.
uint64_t parse_number(const char* option, const char* text, uint64_t limit) {
  const bool is_hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = is_hex ? text + 2 : text;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(digits, &end, is_hex ? 16 : 10);
  // strtoull takes a sign itself and would wrap "-1" to the largest value, so a leading sign is
  // refused. The empty-digits test catches a bare "0x", the end test catches "12k", and errno
  // catches numbers past 64 bits, which come back as UINT64_MAX and would pass that limit.
  if (*digits == '\0' || *end != '\0' || digits[0] == '-' || digits[0] == '+' || errno != 0 ||
      value > limit)
    fail(std::string(option) + " value '" + text + "' is not a number from 0 to " +
         std::to_string(limit) + " (decimal or 0x hexadecimal)");
  return value;
}

// Turns a file error into the tool's own message and exit status 4, so main() gets either the
// bytes or no return at all.
std::vector<uint8_t> read_image(const std::string& path) {
  try {
    return kastrel::board::read_boot_file(path);
  } catch (const kastrel::board::BootFileError& e) {
    fail(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  BootOptions options;
  std::string image_path, dump_path;
  bool figures = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. A value that starts with a dash is taken as it stands.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    // Acts at once: arguments after it are not looked at, while a bad one before it has already
    // ended the run.
    if (arg == "--help" || arg == "-h") {
      print_help();
      // The length test keeps "--a10" from matching; it falls through to the unknown-option error.
      // For "--a2" the index is '2' - '0' = 2.
      return 0;
    } else if (arg.size() == 4 && arg.compare(0, 3, "--a") == 0 && arg[3] >= '0' && arg[3] <= '3') {
      options.args[arg[3] - '0'] =
          static_cast<uint32_t>(parse_number(arg.c_str(), value(), 0xFFFFFFFFu));
    } else if (arg == "--status") {
      options.status = static_cast<uint32_t>(parse_number("--status", value(), 0xFFFFFFFFu));
    } else if (arg == "--stream-offset") {
      options.stream_offset =
          static_cast<uint32_t>(parse_number("--stream-offset", value(), 0xFFFFFFFFu));
    } else if (arg == "--budget") {
      options.budget = parse_number("--budget", value(), UINT64_MAX);
    } else if (arg == "--at-link-address") {
      options.placement = kastrel::board::Placement::kLinkAddress;
    } else if (arg == "--run-kernel") {
      options.run_kernel = true;
    } else if (arg == "--dump-kernel") {
      dump_path = value();
    } else if (arg == "--figures") {
      figures = true;
    } else if (!arg.empty() && arg[0] == '-') {
      fail("unknown option '" + arg + "' (see --help)");
    } else if (image_path.empty()) {
      image_path = arg;
    } else {
      fail("one image only: '" + arg + "' follows '" + image_path + "'");
    }
  }
  if (image_path.empty()) fail("no image file given (see --help)");

  // Flushing at each newline shows the serial output line by line even when stdout is a pipe,
  // which stdio would buffer in full.
  options.on_serial_byte = [](uint8_t byte) {
    fputc(byte, stdout);
    if (byte == '\n') fflush(stdout);
  };
  // The file is read before the clock starts, so the wall time covers boot() without the disk
  // access.
  const std::vector<uint8_t> file = read_image(image_path);
  const auto started = std::chrono::steady_clock::now();
  const BootResult result = kastrel::board::boot(file, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A last line without a newline is still in the buffer; it must go out before the messages on
  // stderr to keep the order on a terminal.
  fflush(stdout);

  // Leaves with status 4 before any note, dump or figures, since such a result has no boot to
  // describe.
  if (result.outcome == Outcome::kBadImage) fail("'" + image_path + "': " + result.message);
  // The given offset is taken as true; say so when the board sees it otherwise.
  const auto& searched = result.image.searched_stream_offset;
  // Both sides are optional, so they also differ when the board's own search found nothing; the
  // inner test picks the matching note.
  if (options.stream_offset && searched != options.stream_offset) {
    if (searched)
      fprintf(stderr,
              "kastrel-board: note: --stream-offset 0x%x is used, but the board finds the payload "
              "stream at 0x%x\n",
              *options.stream_offset, *searched);
    else
      fprintf(stderr,
              "kastrel-board: note: --stream-offset 0x%x is used; the board finds no payload "
              "stream of its own\n",
              *options.stream_offset);
  }
  fprintf(stderr, "kastrel-board: %s: %s\n", kastrel::board::outcome_name(result.outcome),
          result.message.c_str());
  // Set only when the kernel was run on after the hand-off.
  if (result.kernel_outcome)
    fprintf(stderr, "kastrel-board: kernel %s: %s\n",
            kastrel::board::outcome_name(*result.kernel_outcome), result.kernel_message.c_str());
  // The kernel bytes are captured at the hand-off; after any other outcome no file is created or
  // overwritten.
  if (!dump_path.empty() && result.outcome == Outcome::kHandOff) {
    std::ofstream out(dump_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(result.kernel.data()),
              static_cast<std::streamsize>(result.kernel.size()));
    if (!out) fail("cannot write '" + dump_path + "': " + strerror(errno));
  }
  if (figures) fputs(kastrel::board::figures_report(result, seconds).c_str(), stderr);

  switch (result.outcome) {
    case Outcome::kHandOff:
      // The kernel's own end overrides the hand-off's status 0 when it was a fault or an exhausted
      // budget. Without --run-kernel the optional is empty, equals neither, and the status stays
      // 0.
      if (result.kernel_outcome == Outcome::kFault) return kExitFault;
      if (result.kernel_outcome == Outcome::kBudget) return kExitBudget;
      return kExitHandOff;
    case Outcome::kHalt:
      return kExitHalt;
    case Outcome::kFault:
      return kExitFault;
    case Outcome::kBudget:
      return kExitBudget;
    // Already handled by fail() above; the case is here so that the switch names each outcome.
    case Outcome::kBadImage:
      break;
  }
  return kExitBadInput;
}
