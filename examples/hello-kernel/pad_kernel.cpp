// hello-kernel-pad: pads hello-kernel to a chosen size, so that the demo and
// the tests can boot kernels of realistic size. The filler is compressible
// text or pseudo-random bytes; the image's size word is patched to cover it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/hello-kernel/hello_padding.h"

namespace {

// Equals 33,550,336, the value of kMaxKernelSize in boot/memory_map.h; that header is not included
// here, so the two have to be changed together.
constexpr uint64_t kMaxSize = 0x1FFF000;  // what fits below the loader

const char kUsage[] =
    "usage: hello-kernel-pad IN -o OUT --size N [--filler text|random] [--seed N]\n"
    "  IN             hello-kernel.bin, the flat image\n"
    "  -o OUT         padded image to write\n"
    "  --size N       size of the padded image in bytes (at least IN's size)\n"
    "  --filler KIND  text (compressible, default) or random\n"
    "  --seed N       seed of the random filler (default 1)\n";

// std::exit does not unwind the caller's locals, so whoever has a temporary file on disk removes
// it before calling this.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "hello-kernel-pad: error: " << message << "\n";
  std::exit(1);
}

// Base 0 lets the prefix choose the radix: "4096" and "0x1000" both give 4096, while "010" gives
// 8. errno is cleared first because strtoull sets it on overflow but never resets it.
uint64_t parse_number(const std::string& option, const char* text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // end == text catches text without digits, *end catches a tail as in "12k", and the '-' test is
  // needed because strtoull would turn "-1" into 2^64 - 1 without an error.
  if (errno || end == text || *end || text[0] == '-')
    fail(option + ": not a number: '" + text + "'");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out, filler = "text";
  uint64_t size = 0, seed = 1;
  bool have_size = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an argument. It is taken as
    // it stands, even when it begins with '-'.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "-o") {
      out = value();
    } else if (a == "--size") {
      size = parse_number(a, value());
      have_size = true;
    } else if (a == "--filler") {
      filler = value();
    } else if (a == "--seed") {
      seed = parse_number(a, value());
    } else if (!a.empty() && a[0] == '-') {
      fail("unknown option '" + a + "' (see --help)");
    } else if (in.empty()) {
      in = a;
    } else {
      fail("more than one input: '" + a + "'");
    }
  }
  if (in.empty() || out.empty() || !have_size)
    fail("IN, -o OUT and --size are needed (see --help)");
  if (filler != "text" && filler != "random")
    fail("--filler: '" + filler + "' is neither text nor random");

  std::ifstream file(in, std::ios::binary);
  if (!file) fail("cannot read '" + in + "': " + std::strerror(errno));
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), {});
  if (!kastrel::hello::is_hello_kernel(image)) fail("'" + in + "' is not a hello-kernel image");
  // Tested before padding because pad_hello_kernel reports a size that is too small by throwing,
  // and nothing here catches that.
  if (size < image.size() || size > kMaxSize)
    fail("--size " + std::to_string(size) + " is outside " + std::to_string(image.size()) + " to " +
         std::to_string(kMaxSize) + " bytes");
  image = kastrel::hello::pad_hello_kernel(
      std::move(image), size,
      filler == "random" ? kastrel::hello::Filler::kRandom : kastrel::hello::Filler::kText, seed);

  // The image is written beside OUT and renamed over it once complete, so a failed write leaves an
  // existing OUT as it was.
  const std::string temp = out + ".tmp";
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    // The flush brings out errors of buffered bytes while they can still be reported; the end of
    // the block then closes the file before the rename.
    if (!o.flush()) {
      std::remove(temp.c_str());
      fail("cannot write '" + out + "'");
    }
  }
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    std::remove(temp.c_str());
    fail("cannot write '" + out + "': " + std::strerror(errno));
  }
  return 0;
}
