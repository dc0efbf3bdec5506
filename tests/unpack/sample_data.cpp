/*
 * Makes repeatable sample inputs from fixed seeds or a file, and compresses a buffer through
 * liblzma in one call; failed reads and encodes throw.
 */
#include "tests/unpack/sample_data.h"

#include <lzma.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

namespace kastrel::test {

Data text(size_t size) {
  static const char* const kWords[] = {"kernel", "loader", "the",   "board", "cache",  "of",
                                       "stream", "match",  "range", "byte",  "MT7621", "\n"};
  // The standard fixes mt19937's output for a given seed, and plain `%` avoids distributions,
  // whose results vary between libraries.
  std::mt19937 rng(7);
  Data d;
  while (d.size() < size) {
    const std::string w = kWords[rng() % std::size(kWords)];
    d.insert(d.end(), w.begin(), w.end());
    d.push_back(' ');
  }
  // The last word usually overshoots, so it is cut to the exact size.
  d.resize(size);
  return d;
}

Data random_bytes(size_t size) {
  std::mt19937 rng(11);
  Data d(size);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

Data mips_code() {
  std::ifstream f(KASTREL_MIPS_CODE_SAMPLE, std::ios::binary);
  Data d{std::istreambuf_iterator<char>(f), {}};
  // A file that cannot be opened also reads as empty.
  if (d.empty()) throw std::runtime_error("cannot read " KASTREL_MIPS_CODE_SAMPLE);
  return d;
}

Data encode_liblzma(const Data& in, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("lzma_lzma_preset");
  opt.lc = lc;
  opt.lp = lp;
  opt.pb = pb;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  // One lzma_code call must fit everything, even data that grows: 1 input byte gets 4097.
  Data out(in.size() + in.size() / 2 + 4096);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
  out.resize(s.total_out);
  // Freed before `ret` is checked, so the throw leaks nothing.
  lzma_end(&s);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  return Data(out.begin() + 13, out.end());
}

}  // namespace kastrel::test
