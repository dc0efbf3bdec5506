// libFuzzer target: whole payload streams (13-byte header, then range-coded
// data) through the header read, the properties test and split, and the
// unpacking, held against the test-only reference decoder: the same verdict
// and the same bytes below kernel_size (cut to kMaxKernelSize). The input is
// an exact-size heap buffer; output and table are fixed buffers poisoned past
// what may be touched, so ASan reports any access outside them. The library's
// output is poisoned from where the reference stopped writing, so that a byte
// read or written there shows as an ASan report too. The table must be fully
// set up after every call that has an output to write.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/boot_state.h"
#include "boot/lzma_unpack.h"
#include "boot/memory_map.h"
#include "boot/payload_stream.h"
#include "tests/unpack/reference_lzma_decoder.h"

namespace {

constexpr size_t kHeaderBytes = 13;
// A few bits can code a match of 273 bytes, so the output size sets the cost
// of a run; 64 KiB keeps runs short. What the decoders may touch does not
// depend on the size.
constexpr uint32_t kMaxKernelSize = 64u << 10;
constexpr uint8_t kOutputFill = 0xA5;
constexpr uint8_t kTableFillByte = 0xFF;  // no entry holds an 11-bit probability

// Setting up, filling and checking the table costs in proportion to its
// size, 2^(lc + lp), and for large tables far more than the decoding of a
// typical input; the code paths are the same for every size. A stream whose
// lc + lp exceeds 6 keeps its lc and lp in one run out of 2^(lc + lp - 6),
// chosen by a hash of the input (1 in 64 for the 12.6 MB table), and is
// otherwise decoded with lc lowered to make lc + lp = 6. So each size costs
// about as much as the 6 one on the whole.
constexpr uint32_t kUsualContextBits = 6;

bool keeps_large_table(uint32_t context_bits, uint32_t hash) {
  const uint32_t one_in = 1u << (context_bits - kUsualContextBits);
  return hash % one_in == 0;
}

uint32_t input_hash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// Every entry holds an 11-bit probability: none kept the fill. Neither traced
// nor sanitised (the table's bounds are fenced anyway), so that the scan runs
// at memory speed.
__attribute__((noinline, no_sanitize("address", "undefined"))) bool table_fully_set_up(
    const uint32_t* table, uint32_t entries) {
  bool all = true;
  for (uint32_t i = 0; i < entries; ++i) all &= table[i] != 0 && table[i] < 2048;
  return all;
}

// A fixed buffer of which only the first `count` elements may be touched; the
// rest is poisoned. Moving the bound re-poisons only the elements between
// the old and the new bound: poisoning all of it on every run would cost
// more than most runs' decoding.
template <typename T, uint32_t kCapacity>
class FencedBuffer {
 public:
  explicit FencedBuffer(T fill) {
    std::fill(storage_, storage_ + kCapacity, fill);
    ASAN_POISON_MEMORY_REGION(storage_, sizeof(storage_));
  }
  uint32_t open() const { return open_; }
  T* open_to(uint32_t count) {
    if (count > open_) {
      ASAN_UNPOISON_MEMORY_REGION(storage_ + open_, (count - open_) * sizeof(T));
    } else {
      ASAN_POISON_MEMORY_REGION(storage_ + count, (open_ - count) * sizeof(T));
    }
    open_ = count;
    return storage_;
  }
  T* data() { return storage_; }

 private:
  T storage_[kCapacity];
  uint32_t open_ = 0;
};

FencedBuffer<uint8_t, kMaxKernelSize> library_output(kOutputFill);
FencedBuffer<uint32_t, kastrel::probability_table_entries(8, 4)> table_room(0);
uint8_t reference_output[kMaxKernelSize];
kastrel::test::ReferenceLzmaDecoder reference;

[[noreturn]] void finding(const char* what, uint32_t lc, uint32_t lp, uint32_t pb,
                          uint32_t out_size) {
  std::fprintf(stderr, "fuzz_unpack: %s (lc %u, lp %u, pb %u, kernel_size %u)\n", what, lc, lp, pb,
               out_size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;  // the image build always writes a header
  set_payload_cursor(data, data + size);
  uint8_t header[5];
  read_payload_header(header);
  if (!properties_acceptable(header[0])) return 0;
  split_properties(header[0]);

  uint32_t lc = lzma_lc;
  const uint32_t lp = lzma_lp, pb = lzma_pb;
  if (lc + lp > kUsualContextBits && !keeps_large_table(lc + lp, input_hash(data, size))) {
    lc = kUsualContextBits - lp;
  }

  const uint32_t in_len = payload_left;
  std::unique_ptr<uint8_t[]> in(new uint8_t[in_len]);
  std::memcpy(in.get(), reinterpret_cast<const uint8_t*>(payload_next), in_len);
  const uint32_t out_size = kernel_size < kMaxKernelSize ? kernel_size : kMaxKernelSize;

  const kastrel::test::ReferenceResult expected =
      reference.decode(lc, lp, pb, in.get(), in_len, reference_output, out_size);

  // Back to the fill where the last run may have written, then open only
  // what the reference wrote.
  std::memset(library_output.data(), kOutputFill, library_output.open());
  uint8_t* out = library_output.open_to(expected.produced);
  const uint32_t entries = kastrel::probability_table_entries(lc, lp);
  uint32_t* table = table_room.open_to(entries);
  std::memset(table, kTableFillByte, entries * sizeof(uint32_t));

  const UnpackResult result = lzma_unpack(table, lc, lp, pb, in.get(), in_len, out, out_size);
  if (result != UnpackResult::success && result != UnpackResult::data_error) std::abort();

  // An output of 0 bytes lies outside what an image may carry; the decoder
  // then returns before it looks at the table, and nothing is compared.
  if (out_size == 0) return 0;
  if (!table_fully_set_up(table, entries)) finding("table not fully set up", lc, lp, pb, out_size);
  if ((result == UnpackResult::data_error) != expected.data_error) {
    finding(expected.data_error ? "success where the reference finds a data error"
                                : "data error where the reference decodes the stream",
            lc, lp, pb, out_size);
  }
  const int64_t at = kastrel::test::first_unexplained_difference(expected, reference_output, out,
                                                                 expected.produced, kOutputFill);
  if (at >= 0) {
    std::fprintf(stderr, "fuzz_unpack: output byte %lld is %02X, the reference wrote %02X\n",
                 static_cast<long long>(at), out[at], reference_output[at]);
    finding("output differs from the reference's", lc, lp, pb, out_size);
  }
  return 0;
}
