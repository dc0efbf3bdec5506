// Boot image files built the way kastrel-image builds them, booted on the
// emulated board: the helpers that the end-to-end tests share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/image_build.h"

namespace kastrel::e2e {

using Bytes = std::vector<uint8_t>;

// hello-kernel as the build made it, padded to `size` bytes (text filler).
Bytes hello_kernel(size_t size);
// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t size, uint64_t seed);

// A payload stream made by the LZMA SDK's own encoder (lzma_alone), which,
// unlike liblzma, takes every lc, lp and pb that the properties byte allows.
// With `end_marker` the data closes with an end-of-stream marker.
Bytes lzma_alone_stream(const Bytes& kernel, uint32_t lc, uint32_t lp, uint32_t pb,
                        bool end_marker = false);

// A stream linked with the loader and wrapped, as the image build does, with
// no check of its content.
struct Image {
  Bytes stream;
  Bytes boot_image;
  Bytes file;
  Bytes linked_elf;  // the linker's output, for the loader's symbols
};
Image image_of_stream(const Bytes& stream);
Image image_of_kernel(const Bytes& kernel, const image::CompressOptions& options = {});

board::BootResult boot(const Image& image, board::BootOptions options = {});

// The serial output the loader must produce; every LF is followed by a CR.
std::string crlf(const std::string& text);
std::string banner();
std::string success_output();
std::string bad_properties_output();
std::string data_error_output();
std::string serial_text(const board::BootResult& result);

// A stream with another unpacked size in its header (all 64 bits).
Bytes with_claimed_size(Bytes stream, uint64_t size);

// The link address of a loader symbol; fails the test when there is none.
uint32_t loader_symbol(const Image& image, const std::string& name);
// The code of a loader function that runs straight through, from its symbol
// up to its `jr ra` and the delay slot behind it.
board::AddressRange straight_function(const Image& image, const std::string& name);

// The run address of the entry routine's return point (the instruction after
// its branch-and-link and delay slot) when the image runs at `base`.
uint32_t return_point(const Bytes& boot_image, uint32_t base);

uint32_t cache_lines(uint32_t first, uint32_t size);

}  // namespace kastrel::e2e
