// Loading the board's test programs, which the build assembles.
#pragma once

#include <lzma.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"

namespace kastrel::board::testing {

inline std::vector<uint8_t> program(const std::string& name) {
  std::ifstream in(std::string(KASTREL_BOARD_PROGRAMS) + "/" + name + ".elf", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline BootResult boot_program(const std::string& name, const BootOptions& options = {}) {
  return boot(program(name), options);
}

inline std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An LZMA-alone stream of `data` with the real size in its header, as the
// image build writes it (liblzma itself writes "size unknown").
inline std::vector<uint8_t> lzma_alone_stream(const std::vector<uint8_t>& data, uint32_t lc,
                                              uint32_t lp, uint32_t pb) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.lc = lc;
  opt.lp = lp;
  opt.pb = pb;
  lzma_stream s = LZMA_STREAM_INIT;
  std::vector<uint8_t> out(data.size() + 1024);
  if (lzma_alone_encoder(&s, &opt) != LZMA_OK) return {};
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  if (ret != LZMA_STREAM_END) return {};
  const uint64_t size = data.size();
  memcpy(&out[5], &size, 8);
  return out;
}

// A boot image file around `segment`: ELF header, one PT_LOAD at the load
// address entered at `entry_offset` (the first byte), the segment at file
// offset 0x100.
inline std::vector<uint8_t> elf_file(const std::vector<uint8_t>& segment,
                                     uint32_t entry_offset = 0) {
  constexpr size_t kSegmentOffset = 0x100;
  std::vector<uint8_t> f(kSegmentOffset + segment.size(), 0);
  auto put16 = [&](size_t at, uint16_t v) { memcpy(&f[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&f[at], &v, 4); };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  memcpy(f.data(), ident, sizeof ident);
  put16(0x10, 2);  // executable
  put16(0x12, 8);  // MIPS
  put32(0x14, 1);
  put32(0x18, 0x80001000 + entry_offset);
  put32(0x1C, 0x34);
  put16(0x28, 52);
  put16(0x2A, 32);
  put16(0x2C, 1);
  put32(0x34, 1);  // PT_LOAD
  put32(0x38, kSegmentOffset);
  put32(0x3C, 0x80001000);
  put32(0x40, 0x80001000);
  put32(0x44, static_cast<uint32_t>(segment.size()));
  put32(0x48, static_cast<uint32_t>(segment.size()));
  put32(0x4C, 5);
  std::copy(segment.begin(), segment.end(), f.begin() + kSegmentOffset);
  return f;
}

}  // namespace kastrel::board::testing
