// libFuzzer target: whole payload streams (13-byte header, then range-coded
// data) through the header read, the properties test and split, and the
// unpacking. The input is an exact-size heap buffer; output and table are
// fixed buffers whose bytes past the sizes in use are poisoned, so ASan
// reports any access outside the three. The table must be fully set up after
// every call that has an output to write.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "boot/boot_state.h"
#include "boot/lzma_unpack.h"
#include "boot/memory_map.h"
#include "boot/payload_stream.h"

namespace {

constexpr size_t kHeaderBytes = 13;
// Keeps each run short; what the decoder may touch does not depend on the size.
constexpr uint32_t kMaxKernelSize = 4u << 20;

// Every entry holds an 11-bit probability: none kept the fill.
__attribute__((noinline)) bool table_fully_set_up(const uint32_t* table, uint32_t entries) {
  for (uint32_t i = 0; i < entries; ++i) {
    if (table[i] == 0 || table[i] >= 2048) return false;
  }
  return true;
}

// Fresh allocations of up to 12 MiB for every run would cost more than the
// decoding; one buffer each, poisoned past the size in use, bounds as well.
template <typename T, uint32_t kCapacity>
class BoundedBuffer {
 public:
  T* use(uint32_t count) {
    ASAN_UNPOISON_MEMORY_REGION(storage_, sizeof(storage_));
    ASAN_POISON_MEMORY_REGION(storage_ + count, (kCapacity - count) * sizeof(T));
    return storage_;
  }

 private:
  T storage_[kCapacity];
};

BoundedBuffer<uint8_t, kMaxKernelSize> output;
BoundedBuffer<uint32_t, kastrel::probability_table_entries(8, 4)> table_room;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;  // the image build always writes a header
  set_payload_cursor(data, data + size);
  uint8_t header[5];
  read_payload_header(header);
  if (!properties_acceptable(header[0])) return 0;
  split_properties(header[0]);

  const uint32_t in_len = payload_left;
  std::unique_ptr<uint8_t[]> in(new uint8_t[in_len]);
  std::memcpy(in.get(), reinterpret_cast<const uint8_t*>(payload_next), in_len);
  const uint32_t out_size = kernel_size < kMaxKernelSize ? kernel_size : kMaxKernelSize;
  uint8_t* out = output.use(out_size);
  const uint32_t entries = kastrel::probability_table_entries(lzma_lc, lzma_lp);
  uint32_t* table = table_room.use(entries);
  std::memset(table, 0xFF, entries * sizeof(uint32_t));  // no valid probability

  const UnpackResult result =
      lzma_unpack(table, lzma_lc, lzma_lp, lzma_pb, in.get(), in_len, out, out_size);
  if (result != UnpackResult::success && result != UnpackResult::data_error) std::abort();

  // An output of 0 bytes lies outside what an image may carry; the decoder
  // then returns before it looks at the table.
  if (out_size != 0 && !table_fully_set_up(table, entries)) std::abort();
  return 0;
}
