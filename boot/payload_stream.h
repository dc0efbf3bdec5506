// The payload stream's cursor, its byte reader and the 13-byte header read.
// Only the header goes through the reader; the range-coded data behind it is
// decoded straight from memory (kernel_unpack.h).
#pragma once

#include <stdint.h>

// Points the cursor at the whole stream: payload_next := start,
// payload_left := end - start.
void set_payload_cursor(const unsigned char* start, const unsigned char* end);

// Returns the byte at payload_next (0 to 255) and moves the cursor on by one.
// It tests no bound: its only calls are the 13 header reads, and a stream
// always holds more than its header.
extern "C" uint32_t payload_read_byte();

// Reads the 13 header bytes: the properties byte and the dictionary size into
// header[0..4], the low half of the unpacked size into kernel_size; the high
// half is read and dropped. Returns the low half, the size to unpack.
uint32_t read_payload_header(uint8_t header[5]);

// A properties byte of 225 (= 45 x 5, the first to give pb 5) or more is
// refused.
bool properties_acceptable(uint32_t properties);

// Splits an acceptable properties byte (lc + 9 lp + 45 pb) into lzma_pb,
// lzma_lp and lzma_lc, stored in that order.
void split_properties(uint32_t properties);
