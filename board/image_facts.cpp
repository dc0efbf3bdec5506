#include "board/image_facts.h"

#include <stdlib.h>

#include <algorithm>

extern "C" {
#include "LzmaDec.h"
}

#include "boot/memory_map.h"

namespace kastrel::board {
namespace {

constexpr uint32_t kHeaderSize = 13;
constexpr uint32_t kLargestLcPlusLp = 12;
constexpr size_t kProbeOutput = 64 * 1024;  // decoded to tell a stream from chance bytes

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// LZMA encoders write the dictionary size as 2^n or 2^n + 2^(n-1).
bool plausible_dictionary(uint32_t d) {
  if (d < 4096) return false;
  const uint32_t top = 1u << (31 - __builtin_clz(d));
  return d == top || d == top + top / 2;
}

// The loader's size bounds; the loader refuses any other size as a data
// error before it writes anything.
bool kernel_size_in_bounds(uint32_t size) { return size != 0 && size <= kMaxKernelSize; }

// The header as the loader reads it: `kernel_size` is the size field's low
// word, whatever its high word holds. A properties byte that the loader
// refuses allows the largest table.
std::optional<StreamHeader> read_header(const std::vector<uint8_t>& image, uint32_t at) {
  if (uint64_t{at} + kHeaderSize > image.size()) return std::nullopt;
  StreamHeader h;
  h.offset = at;
  const uint32_t properties = image[at];
  if (properties < 225) {
    h.lc = properties % 9;
    h.lp = properties / 9 % 5;
    h.pb = properties / 45;
  } else {
    h.lc = 8;
    h.lp = kLargestLcPlusLp - 8;
    h.pb = 4;
  }
  h.kernel_size = le32(image, at + 5);
  return h;
}

// What an encoder writes: a valid properties byte, a usual dictionary size
// and a range coder whose first byte is 0.
bool plausible_header(const std::vector<uint8_t>& image, uint32_t at) {
  return uint64_t{at} + kHeaderSize + 1 <= image.size() && image[at] < 225 &&
         plausible_dictionary(le32(image, at + 1)) && image[at + kHeaderSize] == 0;
}

// The loader's own decoder (the LZMA SDK's, which takes every lc and lp a
// properties byte can give) on the stream's first bytes.
bool decodes_cleanly(const std::vector<uint8_t>& image, const StreamHeader& h) {
  ISzAlloc alloc = {[](void*, size_t size) { return malloc(size); },
                    [](void*, void* address) { free(address); }};
  // A size out of bounds tells nothing about where the data ends.
  const size_t probe = kernel_size_in_bounds(h.kernel_size) ? h.kernel_size : kProbeOutput;
  std::vector<uint8_t> out(std::min<size_t>(kProbeOutput, probe));
  SizeT out_size = out.size();
  SizeT in_size = image.size() - h.offset - kHeaderSize;
  ELzmaStatus status;
  const SRes result =
      LzmaDecode(out.data(), &out_size, image.data() + h.offset + kHeaderSize, &in_size,
                 image.data() + h.offset, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
  // An all-ones size means an end marker closes the data, maybe before the
  // probe's end.
  return result == SZ_OK && (out_size == out.size() || status == LZMA_STATUS_FINISHED_WITH_MARK);
}

void add(std::vector<AddressRange>& ranges, AddressRange r) {
  if (r.end > r.begin) ranges.push_back(r);
}

}  // namespace

std::optional<StreamHeader> find_stream_header(const std::vector<uint8_t>& image,
                                               std::optional<uint32_t> hint) {
  if (hint) return read_header(image, *hint);
  for (uint32_t at = 0; uint64_t{at} + kHeaderSize < image.size(); ++at) {
    if (!plausible_header(image, at)) continue;
    const StreamHeader h = *read_header(image, at);
    if (decodes_cleanly(image, h)) return h;
  }
  return std::nullopt;
}

uint32_t code_end(uint32_t image_size, uint32_t entry_offset, std::optional<uint32_t> found_stream,
                  std::optional<uint32_t> given_stream) {
  uint32_t end = 0;
  for (const std::optional<uint32_t>& stream : {found_stream, given_stream})
    if (stream && *stream > entry_offset) end = std::max(end, *stream);
  return end != 0 ? std::min(end, image_size) : image_size;
}

ImageFacts plan_image(uint32_t image_size, uint32_t entry, Placement placement,
                      const std::optional<StreamHeader>& stream) {
  ImageFacts f;
  f.image_size = image_size;
  f.entry = entry;
  if (stream) {
    f.stream_found = true;
    f.stream_offset = stream->offset;
    f.lc = stream->lc;
    f.lp = stream->lp;
    f.pb = stream->pb;
    f.kernel_size = stream->kernel_size;
  } else {
    f.lc = 8;
    f.lp = kLargestLcPlusLp - 8;
    f.pb = 4;
    f.kernel_size = kMaxKernelSize;
  }
  const Layout layout = layout_for_image_size(image_size);
  f.relocated_range = {kLinkAddress, layout.bss_start};
  if (placement == Placement::kLoadAddress)
    f.load_range = {kLoadAddress, kLoadAddress + layout.relocated_size()};
  // The loader writes nothing to the kernel range for a size out of bounds.
  f.kernel_range = {kKernelAddress,
                    kKernelAddress + (kernel_size_in_bounds(f.kernel_size) ? f.kernel_size : 0)};
  f.run_range = {kLinkAddress, layout.table_end(f.lc, f.lp)};
  return f;
}

std::vector<AddressRange> allowed_ranges(const ImageFacts& facts, Placement placement) {
  std::vector<AddressRange> ranges;
  if (placement == Placement::kLoadAddress) add(ranges, facts.load_range);
  add(ranges, facts.kernel_range);
  add(ranges, facts.run_range);
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
  std::vector<AddressRange> merged;
  for (const AddressRange& r : ranges) {
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

}  // namespace kastrel::board
