/*
 * Turns kernels or ready-made LZMA streams into boot image files, boots them on the emulated
 * board, and supplies the serial text and code addresses to judge the outcome by. A test takes
 * kernel bytes, builds an Image from them or from a stream it has made or altered, and passes it
 * to boot. Image keeps every stage of the build, because boot works out the stream's offset from
 * two of them and the symbol lookups read the linked ELF. A failed file read or encoder run
 * throws, while a failed lookup records a test failure and returns a fallback value, so the
 * calling test runs on.
 */
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "boot/memory_map.h"
#include "examples/hello-kernel/hello_padding.h"
#include "image/elf_reader.h"
#include "image/elf_wrapper.h"
#include "image/file_io.h"
#include "image/payload_stream.h"
#include "image/temporary_directory.h"

namespace kastrel::e2e {

namespace {

// Little-endian, with no bounds check: the caller must ensure at + 4 <= bytes.size(). The top byte
// is widened first so that a value of 0x80 or more is not shifted into the sign bit of an int.
uint32_t word_at(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

Bytes hello_kernel(size_t size) {
  return hello::pad_hello_kernel(read_all(KASTREL_TEST_HELLO_KERNEL), size, hello::Filler::kText);
}

Bytes random_bytes(size_t size, uint64_t seed) {
  Bytes out(size);
  // Xorshift never leaves an all-zero state; the + 7 keeps seed 0 away from it.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 32);
  }
  return out;
}

Bytes lzma_alone_stream(const Bytes& kernel, uint32_t lc, uint32_t lp, uint32_t pb,
                        bool end_marker) {
  image::TemporaryDirectory dir;
  const std::string in = dir.path() + "/kernel", out = dir.path() + "/kernel.lzma";
  {
    // The inner scope closes the file, so its bytes are flushed before the encoder opens it.
    std::ofstream o(in, std::ios::binary);
    o.write(reinterpret_cast<const char*>(kernel.data()), std::streamsize(kernel.size()));
  }
  std::vector<std::string> argv = {KASTREL_TEST_LZMA_ALONE,
                                   "e",
                                   in,
                                   out,
                                   "-lc" + std::to_string(lc),
                                   "-lp" + std::to_string(lp),
                                   "-pb" + std::to_string(pb),
                                   "-d22"};
  if (end_marker) argv.push_back("-eos");
  const auto run = image::run_program(argv);
  if (run.status != 0) throw std::runtime_error("lzma_alone failed: " + run.output);
  return read_all(out);
}

Image image_of_stream(const Bytes& stream) {
  const auto linked = image::link_boot_image(stream, image::default_tool_paths());
  return {stream, linked.boot_image, image::wrap_boot_image(linked.boot_image), linked.linked_elf};
}

Image image_of_kernel(const Bytes& kernel, const image::CompressOptions& options) {
  const auto built =
      image::build_image_file(kernel, "kernel", options, image::default_tool_paths());
  return {built.stream, built.boot_image, built.file, built.linked_elf};
}

board::BootResult boot(const Image& image, board::BootOptions options) {
  // The stream starts where the image build put it: the boot image ends with it.
  options.stream_offset = static_cast<uint32_t>(image.boot_image.size() - image.stream.size());
  return board::boot(image.file, options);
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\r';
  }
  return out;
}

std::string banner() {
  return crlf(
      "\n\nKastrel kernel loader for MIPS based SoC\n"
      "Copyright (C) 2026 The Kastrel developers\n");
}

std::string success_output() {
  return banner() + crlf("Decompressing kernel... done!\nStarting kernel at 80001000...\n\n");
}

std::string bad_properties_output() {
  return banner() + crlf("Incorrect LZMA stream properties!\n\nSystem halted!\n");
}

std::string data_error_output() {
  return banner() + crlf("Decompressing kernel... failed, data error!\n\nSystem halted!\n");
}

std::string serial_text(const board::BootResult& result) {
  return std::string(result.serial.begin(), result.serial.end());
}

Bytes with_claimed_size(Bytes stream, uint64_t size) {
  // The size field is little-endian in bytes 5 to 12: 0xC000 is stored as 00 C0 and six zeros.
  // at() throws if the stream is shorter than its 13-byte header.
  for (int i = 0; i < 8; ++i) stream.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
  return stream;
}

uint32_t loader_symbol(const Image& image, const std::string& name) {
  const std::optional<uint32_t> value =
      image::ElfFile(image.linked_elf, "linked image").symbol(name);
  EXPECT_TRUE(value) << "no symbol " << name << " in the linked loader";
  return value.value_or(0);
}

board::AddressRange straight_function(const Image& image, const std::string& name) {
  constexpr uint32_t kJrRa = 0x03E00008;
  const uint32_t begin = loader_symbol(image, name);
  // The first jr ra ends the range, so a function with an early return would be cut short. The + 8
  // takes in the jump and its delay slot.
  for (uint32_t at = begin - kLinkAddress; at + 8 <= image.boot_image.size(); at += 4)
    if (word_at(image.boot_image, at) == kJrRa) return {begin, kLinkAddress + at + 8};
  ADD_FAILURE() << name << " has no jr ra";
  return {begin, begin};
}

uint32_t return_point(const Bytes& boot_image, uint32_t base) {
  constexpr uint32_t kBalPlusOne = 0x04110001;  // bal to the instruction after the delay slot
  for (size_t at = 0; at + 4 <= 256 && at + 4 <= boot_image.size(); at += 4)
    if (word_at(boot_image, at) == kBalPlusOne) return base + static_cast<uint32_t>(at) + 8;
  ADD_FAILURE() << "no branch-and-link in the entry routine";
  return 0;
}

uint32_t cache_lines(uint32_t first, uint32_t size) {
  // Counts the 32-byte lines touched, not size / 32: two bytes from 0x1F touch two lines. The size
  // must be at least 1, since size - 1 locates the last byte.
  const uint32_t begin = first & ~31u, last = (first + size - 1) & ~31u;
  return (last - begin) / 32 + 1;
}

}  // namespace kastrel::e2e
