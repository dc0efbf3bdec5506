#include "boot/payload_stream.h"

#include "boot/boot_state.h"

namespace {

constexpr uint32_t kDictionarySizeBytes = 4;
constexpr uint32_t kSizeHalfBytes = 4;
constexpr uint32_t kFirstRefusedProperties = 225;
constexpr uint32_t kPbStep = 45;  // 9 * 5: one pb step spans every lc and lp
constexpr uint32_t kLpStep = 9;   // one lp step spans every lc

}  // namespace

void set_payload_cursor(const unsigned char* start, const unsigned char* end) {
  payload_next = reinterpret_cast<address_word>(start);
  payload_left = static_cast<uint32_t>(end - start);
}

// Kept out of line: inlined into the header read, the compiler would drop the
// loads of the size's high half, whose values nothing uses, and the header
// read would no longer read every header byte.
extern "C" __attribute__((noinline)) uint32_t payload_read_byte() {
  payload_left = payload_left - 1;
  const uint32_t value = *reinterpret_cast<const uint8_t*>(payload_next);
  payload_next = payload_next + 1;
  return value;
}

uint32_t read_payload_header(uint8_t header[5]) {
  header[0] = static_cast<uint8_t>(payload_read_byte());
  for (uint32_t i = 1; i <= kDictionarySizeBytes; ++i) {
    header[i] = static_cast<uint8_t>(payload_read_byte());
  }
  uint32_t size = 0;
  for (uint32_t shift = 0; shift < 8 * kSizeHalfBytes; shift += 8) {
    size |= payload_read_byte() << shift;
  }
  kernel_size = size;
  // The high half: a kernel below the loader never needs it.
  for (uint32_t i = 0; i < kSizeHalfBytes; ++i) payload_read_byte();
  return size;
}

bool properties_acceptable(uint32_t properties) { return properties < kFirstRefusedProperties; }

void split_properties(uint32_t properties) {
  uint32_t rest = properties;
  uint32_t pb = 0;
  while (rest >= kPbStep) {
    rest -= kPbStep;
    ++pb;
  }
  lzma_pb = pb;
  uint32_t lp = 0;
  while (rest >= kLpStep) {
    rest -= kLpStep;
    ++lp;
  }
  lzma_lp = lp;
  lzma_lc = rest;
}
