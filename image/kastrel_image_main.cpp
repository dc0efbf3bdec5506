// kastrel-image KERNEL -o OUTPUT [OPTIONS]: builds the boot image file that
// the board's boot ROM starts, from a flat kernel image.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/memory_map.h"
#include "image/elf_wrapper.h"
#include "image/image_build.h"
#include "image/image_error.h"
#include "image/interrupt_cleanup.h"
#include "image/output_target.h"

namespace kastrel::image {
namespace {

// What the command line asked for. parse_options fills it, and run then completes `tools` with the
// defaults.
struct Options {
  std::string kernel;
  std::string output;
  std::string linked_elf;
  CompressOptions compress;
  ToolPaths tools;  // empty where the option was not given
  bool help = false;
};

// The defaults: the linker as the build found it, the rest beside this
// program's own folder (see tool_paths_beside).
ToolPaths default_tools() {
  std::string self = own_executable();
  // With no path to start from, the defaults stay empty; tools_to_use then asks for the options
  // instead.
  if (self.empty()) return {};
  return tool_paths_beside(self);
}

// The five %s in the text take, in order, the linker, link script and loader defaults and the two
// encoders' tuned settings; a new row with a default needs its argument at the same place.
void print_help() {
  ToolPaths defaults = default_tools();
  std::printf(
      "usage: kastrel-image KERNEL -o OUTPUT [OPTIONS]\n"
      "Compresses KERNEL (a flat image entered at 0x80001000), links the loader with it and\n"
      "writes the boot image file OUTPUT.\n"
      "\n"
      "  option             value  meaning                                     default\n"
      "  -o, --output       FILE   boot image file to write                    (required)\n"
      "  --lc               N      literal context bits, 0 to 8                1\n"
      "  --lp               N      literal position bits, 0 to 4               2\n"
      "  --pb               N      position bits, 0 to 4                       2\n"
      "  --dict             SIZE   dictionary size, 4096 to 1.5 GiB (K, M)     covers the kernel\n"
      "  --level            N[e]   encoder preset 0 to 9, e: extreme variant   tuned\n"
      "  --ld               PATH   cross linker                                %s\n"
      "  --script           PATH   link script                                 %s\n"
      "  --loader           PATH   loader object                               %s\n"
      "  --linked-elf       FILE   also keep the linked loader ELF here        (not kept)\n"
      "  -h, --help                show this table\n"
      "\n"
      "Encoder, the one that compressed a Linux kernel best at the settings:\n"
      "  lc + lp > 4, which liblzma refuses    the LZMA SDK's, dictionary at most 1 GiB\n"
      "  lc 1, lp 2, pb 2 without --level      the LZMA SDK's; liblzma for --dict over 1 GiB\n"
      "  any other settings                    liblzma\n"
      "Without --level each runs tuned on a Linux kernel: liblzma %s;\n"
      "LZMA SDK %s.\n"
      "--level N: liblzma's preset N (e: its extreme variant) or the LZMA SDK's level N.\n"
      "\n"
      "The loader object and the link script are looked for in " KASTREL_SHARE_FROM_BIN
      "\n"
      "beside kastrel-image's own folder; the cross linker is the one found when kastrel-image\n"
      "was built, or the program of that name on PATH where that file is missing.\n",
      defaults.ld.c_str(), defaults.script.c_str(), defaults.loader.c_str(),
      tuned_settings_text(Encoder::kLiblzma), tuned_settings_text(Encoder::kLzmaSdk));
}

// Decimal or 0x-prefixed hexadecimal, nothing else. A value over `limit`
// comes back as limit + 1, for the caller's range check to report.
std::optional<uint64_t> parse_number(const std::string& text, uint64_t limit) {
  size_t i = 0;
  int base = 10;
  // A bare "0x" is too short for this test and is read as decimal, where the x is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0) return std::nullopt;
    // value is at most `limit` before this step, so with the 32-bit sized limits used here the
    // product cannot wrap, however many digits follow.
    value = value * base + static_cast<uint64_t>(digit);
    // With limit 8, "12" goes 1, then 12, and comes back as 9. The rest of the text is not looked
    // at, so "12z" counts as out of range, not as a malformed number.
    if (value > limit) return limit + 1;  // out of range, reported by the caller's check
  }
  return value;
}

// Tells a malformed number from one out of range. `high` also serves as the parse limit, so a
// larger value arrives as high + 1 and fails the range test, and the final cast loses nothing.
uint32_t number_option(const std::string& name, const std::string& text, uint32_t low,
                       uint32_t high, const std::string& limit_text) {
  std::optional<uint64_t> value = parse_number(text, high);
  if (!value) throw ImageError(name + " '" + text + "' is not a number");
  if (*value < low || *value > high)
    throw ImageError(name + " '" + text + "' is out of range: " + limit_text);
  return static_cast<uint32_t>(*value);
}

// Takes a number with an optional K, KiB, M or MiB, in that letter case: "64K" becomes 64 * 1024 =
// 65536, and "0x10K" 16384.
uint32_t dictionary_option(const std::string& text) {
  std::string digits = text;
  uint64_t unit = 1;
  for (auto [suffix, scale] : {std::pair<const char*, uint64_t>{"KiB", 1024},
                               {"K", 1024},
                               {"MiB", 1u << 20},
                               {"M", 1u << 20}}) {
    size_t n = std::strlen(suffix);
    // The text must be longer than the suffix: a lone "K" keeps its letter and fails as a number.
    if (digits.size() > n && digits.compare(digits.size() - n, n, suffix) == 0) {
      digits.resize(digits.size() - n);
      unit = scale;
      break;
    }
  }
  std::optional<uint64_t> value = parse_number(digits, kMaxDictSize);
  if (!value) throw ImageError("--dict '" + text + "' is not a size");
  // The parse limit applies to the count before scaling, so the product needs 64 bits and a range
  // check of its own: "2048M" parses, but its 2 GiB are refused.
  uint64_t bytes = *value * unit;
  if (bytes < kMinDictSize || bytes > kMaxDictSize)
    throw ImageError("--dict '" + text + "' is out of range: 4096 bytes to 1.5 GiB");
  return static_cast<uint32_t>(bytes);
}

void level_option(const std::string& text, CompressOptions& compress) {
  std::string digits = text;
  // Set either way, so in "--level 9e --level 5" the later option also clears the extreme variant.
  compress.extreme = !digits.empty() && digits.back() == 'e';
  if (compress.extreme) digits.pop_back();
  // For a lone "e" nothing is left after the cut, so the whole text is passed on and the message
  // quotes what was typed.
  compress.level = number_option("--level", digits.empty() ? text : digits, 0, kMaxLevel,
                                 "0 to 9, optionally followed by e");
}

// Goes through the arguments once, in order; when an option is repeated, the later value wins.
// Options and KERNEL may come in any order.
Options parse_options(int argc, char** argv) {
  Options o;
  // A flag of its own, because an empty argument is also taken as the kernel's name.
  bool have_kernel = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    // Only long options are split at the first "=": "--lc=3" gives "--lc" and "3", while "-o=x"
    // stays whole and is refused as unknown.
    if (arg.rfind("--", 0) == 0) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Returns the part after "=", or else steps `i` on to the next argument, even one that starts
    // with a dash. It must be called at most once per option, or it would swallow a further
    // argument.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw ImageError("option '" + arg + "' needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--lc") {
      o.compress.lc = number_option("--lc", value(), 0, kMaxLc, "0 to 8");
    } else if (arg == "--lp") {
      o.compress.lp = number_option("--lp", value(), 0, kMaxLp, "0 to 4");
    } else if (arg == "--pb") {
      o.compress.pb = number_option("--pb", value(), 0, kMaxPb, "0 to 4");
    } else if (arg == "--dict") {
      o.compress.dict_size = dictionary_option(value());
    } else if (arg == "--level") {
      level_option(value(), o.compress);
    } else if (arg == "--ld") {
      o.tools.ld = value();
    } else if (arg == "--script") {
      o.tools.script = value();
    } else if (arg == "--loader") {
      o.tools.loader = value();
    } else if (arg == "--linked-elf") {
      // A single "-" fails the length test below and is taken as a file name.
      o.linked_elf = value();
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw ImageError("unknown option '" + arg + "' (see --help)");
    } else if (have_kernel) {
      throw ImageError("a second kernel '" + arg + "': give exactly one KERNEL");
    } else {
      o.kernel = arg;
      have_kernel = true;
    }
  }
  // Help needs neither kernel nor output, so it comes before those checks; a bad option anywhere
  // on the line has already thrown.
  if (o.help) return o;
  if (!have_kernel) throw ImageError("no KERNEL given (see --help)");
  if (o.output.empty()) throw ImageError("no output given: use -o OUTPUT");
  return o;
}

// On a terminal, a percentage while a large kernel is compressed.
constexpr size_t kProgressThreshold = 1 << 20;

void show_progress(uint64_t done, uint64_t total) {
  // The end blanks 40 columns, more than the 31 that the longest progress line fills, and returns
  // to the line's start. Here done < total fails, so the division below never meets a total of 0.
  if (done >= total) {
    std::fprintf(stderr, "\r%40s\r", "");
  } else {
    std::fprintf(stderr, "\rkastrel-image: compressing %3u%%",
                 static_cast<unsigned>(done * 100 / total));
  }
  std::fflush(stderr);
}

// Fills in the defaults for the paths not given; a default that is missing
// is refused here, with where it was looked for.
ToolPaths tools_to_use(const ToolPaths& given) {
  ToolPaths defaults = default_tools();
  ToolPaths tools = given;
  // `path` refers to the string in `tools`, so assigning to d.path below fills in the result, even
  // through the const loop variable.
  struct Default {
    std::string& path;
    const std::string& fallback;
    const char* what;
    const char* option;
  };
  for (const Default& d : {Default{tools.script, defaults.script, "link script", "--script"},
                           Default{tools.loader, defaults.loader, "loader object", "--loader"}}) {
    // A path given by option is taken as it is; a bad one is not reported here.
    if (!d.path.empty()) continue;
    if (d.fallback.empty())
      throw ImageError(std::string("cannot find kastrel-image's own folder to look for the ") +
                       d.what + ": give " + d.option);
    if (::access(d.fallback.c_str(), F_OK) != 0)
      throw ImageError(std::string(d.what) + " '" + d.fallback +
                       "' not found: kastrel-image looks for it in " KASTREL_SHARE_FROM_BIN
                       " beside its own folder; give " +
                       d.option);
    d.path = d.fallback;
  }
  // Unlike the two files above, the linker is not tested for existence here: a program of that
  // name on PATH may stand in for it.
  if (tools.ld.empty()) tools.ld = defaults.ld;
  return tools;
}

// Refuses, before anything is read, to write an output over one of the
// build's inputs, whatever path or link leads to it, or both outputs to one
// file. `outputs` holds the output, then the linked ELF if one is kept.
void refuse_writing_over_inputs(const Options& o, const std::vector<OutputTarget>& outputs) {
  // Indexed like `outputs`, so both must keep the same order.
  const char* const roles[] = {"output", "linked ELF"};
  // The linker goes through find_program first, so that the file compared is the one found and not
  // just a bare name.
  const std::pair<std::string, const char*> inputs[] = {{o.kernel, "kernel"},
                                                        {o.tools.script, "link script"},
                                                        {o.tools.loader, "loader object"},
                                                        {find_program(o.tools.ld), "cross linker"}};
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (const auto& [path, input] : inputs) {
      std::optional<FileIdentity> identity = identity_of(path);
      // An input without an identity cannot be matched and is passed over.
      if (identity && outputs[i].identity == identity)
        throw ImageError(describe(outputs[i], roles[i]) + " is the " + input + " '" + path +
                         "' itself: writing it would destroy the " + input);
    }
  }
  // Two empty optionals compare equal, so without the first test two outputs that both lack an
  // identity would be refused as one file.
  if (outputs.size() > 1 && outputs[1].identity && outputs[1].identity == outputs[0].identity)
    throw ImageError(describe(outputs[1], roles[1]) + " is the same file as " +
                     describe(outputs[0], roles[0]));
}

// The order matters: tool paths are completed before they are compared with the outputs, and
// everything that can be refused cheaply is refused before the kernel is read and compressed.
int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  if (o.help) {
    print_help();
    return 0;
  }
  o.tools = tools_to_use(o.tools);
  std::vector<OutputTarget> outputs = {resolve_output(o.output, "output")};
  if (!o.linked_elf.empty()) outputs.push_back(resolve_output(o.linked_elf, "linked ELF"));
  refuse_writing_over_inputs(o, outputs);

  Bytes kernel = read_file(o.kernel, "kernel", kMaxKernelSize);
  // read_file stops one byte past the limit, so kernel.size() is not the real size here. A regular
  // file's size is looked up for the message; for anything else the bytes read serve as a lower
  // bound.
  if (kernel.size() > kMaxKernelSize) {
    std::optional<uint64_t> size = regular_file_size(o.kernel);
    // Should the file have shrunk below the limit meanwhile, this may return; build_image_file
    // then checks the bytes actually read and still refuses them.
    check_kernel_size(size.value_or(kernel.size()), o.kernel, !size);
  }
  // Only for a terminal, since the carriage returns would clutter a log.
  if (kernel.size() >= kProgressThreshold && ::isatty(STDERR_FILENO))
    o.compress.progress = show_progress;

  ImageFile image = build_image_file(kernel, o.kernel, o.compress, o.tools);
  // The output comes last, so a failure to write the linked ELF leaves it untouched.
  if (!o.linked_elf.empty()) write_file_atomically(o.linked_elf, image.linked_elf, "linked ELF");
  write_file_atomically(o.output, image.file, "output");

  const OutputTarget& output = outputs[0];
  std::string link_note = output.through_link ? " (a link to '" + output.file + "')" : "";
  // The division is sound because build_image_file has refused an empty kernel.
  std::printf(
      "kastrel-image: kernel %zu bytes, payload %zu bytes (%.1f%%), S = 0x%zX (%zu bytes), "
      "wrote '%s'%s\n",
      kernel.size(), image.stream.size(), 100.0 * image.stream.size() / kernel.size(),
      image.boot_image.size(), image.boot_image.size(), o.output.c_str(), link_note.c_str());
  return 0;
}

}  // namespace
}  // namespace kastrel::image

int main(int argc, char** argv) {
  // Before run, so that the handler is in place before the first temporary file is registered.
  kastrel::image::remove_registered_paths_on_interrupt();
  try {
    return kastrel::image::run(argc, argv);
  } catch (const std::exception& e) {
    // By the time the message is printed, unwinding has run the destructors that close descriptors
    // and drop registrations.
    std::fprintf(stderr, "kastrel-image: error: %s\n", e.what());
    return 1;
  }
}
