// Unpacking speed on the host, for the data that the board boots: MIPS code
// with the board image's properties (lc 1, lp 2, pb 2), and text. Run with
// the target bench-unpack.
#include <benchmark/benchmark.h>

#include <vector>

#include "boot/lzma_unpack.h"
#include "boot/memory_map.h"
#include "tests/unpack/sample_data.h"

namespace {

using namespace kastrel::test;

void unpack(benchmark::State& state, const Data& original) {
  constexpr uint32_t lc = 1, lp = 2, pb = 2;
  const Data encoded = encode_liblzma(original, lc, lp, pb, 6);
  std::vector<uint32_t> table(kastrel::probability_table_entries(lc, lp));
  Data out(original.size());
  for (auto _ : state) {
    const UnpackResult r =
        lzma_unpack(table.data(), lc, lp, pb, encoded.data(), static_cast<uint32_t>(encoded.size()),
                    out.data(), static_cast<uint32_t>(out.size()));
    if (r != UnpackResult::success) state.SkipWithError("data error");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
  state.counters["packed_bytes"] = static_cast<double>(encoded.size());
  state.counters["table_bytes"] = static_cast<double>(table.size() * 4);
}

void BM_UnpackMipsCode(benchmark::State& state) { unpack(state, mips_code()); }
void BM_UnpackText(benchmark::State& state) { unpack(state, text(8 << 20)); }

BENCHMARK(BM_UnpackMipsCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
