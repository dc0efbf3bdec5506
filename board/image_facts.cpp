#include "board/image_facts.h"

#include <lzma.h>

#include <algorithm>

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

std::optional<StreamHeader> header_at(const std::vector<uint8_t>& image, uint32_t at) {
  if (uint64_t{at} + kHeaderSize + 1 > image.size()) return std::nullopt;
  const uint32_t properties = image[at];
  const uint32_t size_low = le32(image, at + 5);
  if (properties >= 225 || !plausible_dictionary(le32(image, at + 1)) || le32(image, at + 9) != 0 ||
      size_low == 0 || size_low > kMaxKernelSize ||
      image[at + kHeaderSize] != 0)  // the range coder's first byte is always 0
    return std::nullopt;
  StreamHeader h;
  h.offset = at;
  h.lc = properties % 9;
  h.lp = properties / 9 % 5;
  h.pb = properties / 45;
  h.kernel_size = size_low;
  return h;
}

bool decodes_cleanly(const std::vector<uint8_t>& image, const StreamHeader& h) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return false;
  std::vector<uint8_t> out(std::min<size_t>(kProbeOutput, h.kernel_size));
  stream.next_in = image.data() + h.offset;
  stream.avail_in = image.size() - h.offset;
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out != 0 && stream.avail_in != 0)
    ret = lzma_code(&stream, LZMA_RUN);
  lzma_end(&stream);
  return (ret == LZMA_OK || ret == LZMA_STREAM_END) && stream.avail_out == 0;
}

void add(std::vector<AddressRange>& ranges, AddressRange r) {
  if (r.end > r.begin) ranges.push_back(r);
}

}  // namespace

std::optional<StreamHeader> find_stream_header(const std::vector<uint8_t>& image,
                                               std::optional<uint32_t> hint) {
  if (hint) {
    auto h = header_at(image, *hint);
    if (h && decodes_cleanly(image, *h)) return h;
    return std::nullopt;
  }
  for (uint32_t at = 0; uint64_t{at} + kHeaderSize < image.size(); ++at) {
    auto h = header_at(image, at);
    if (h && decodes_cleanly(image, *h)) return h;
  }
  return std::nullopt;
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
  f.kernel_range = {kKernelAddress, kKernelAddress + f.kernel_size};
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
