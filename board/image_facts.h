// What the board needs to know about an image before it runs it: the size
// of the boot image, the payload stream's header (lc, lp and the kernel
// size) and from them the ranges of memory that the loader may use.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "board/board.h"

namespace kastrel::board {

struct StreamHeader {
  uint32_t offset = 0;  // in the boot image
  uint32_t lc = 0, lp = 0, pb = 0;
  uint32_t kernel_size = 0;  // the size field's low word, as the loader takes it
};

// Finds the LZMA-alone header of the payload stream in the boot image: the
// first offset that holds a plausible header whose stream decodes cleanly
// for its first bytes. Given a `hint`, the header there is read as it is
// (a damaged stream is still the image's stream); an invalid properties byte
// then allows the largest table. Either way the header is read as the loader
// reads it: the kernel size is the size field's low word.
// Nullopt when there is none, or the hint lies past the image.
std::optional<StreamHeader> find_stream_header(const std::vector<uint8_t>& image,
                                               std::optional<uint32_t> hint);

// Where the board's search for `cache` and `sync` in the image stops. The
// code runs from the entry up to the payload stream, the image's last item;
// of the stream the board found and the offset it was given, the later one
// past the entry ends the code. An offset at or before the entry (a stream
// ahead of the code, say) bounds nothing: then the whole image is searched.
uint32_t code_end(uint32_t image_size, uint32_t entry_offset, std::optional<uint32_t> found_stream,
                  std::optional<uint32_t> given_stream);

// The ranges of the memory map for an image of `image_size` bytes placed as
// given. Without a stream header the largest probability table (lc + lp = 12)
// and the largest kernel are allowed. A kernel size out of bounds (0, or past
// the link address) leaves the kernel range empty: the loader refuses it
// before it writes any of the kernel.
ImageFacts plan_image(uint32_t image_size, uint32_t entry, Placement placement,
                      const std::optional<StreamHeader>& stream);

// The KSEG0 ranges that the loader may read and write, sorted and merged.
std::vector<AddressRange> allowed_ranges(const ImageFacts& facts, Placement placement);

}  // namespace kastrel::board
