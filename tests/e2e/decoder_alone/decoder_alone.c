/*
 * decoder-alone: the LZMA SDK's decoder by itself, for boot-bench to weigh
 * the loader against. It decodes the payload stream linked after it from
 * memory to memory with LzmaDecode, the kernel address as the output and a
 * fixed buffer above its stack as the probability table (the loader's own
 * memory map), and returns to its entry routine.
 */
#include <stddef.h>

#include "LzmaDec.h"

enum { kHeaderSize = 13, kSizeOffset = 5 };

extern const Byte kastrel_stream_start[];
extern const Byte kastrel_stream_end[];
extern Byte decoder_alone_table[];

static void* fixed_table(void* unused, size_t size) {
  (void)unused;
  (void)size;
  return decoder_alone_table;
}

static void keep_table(void* unused, void* address) {
  (void)unused;
  (void)address;
}

/* The low word: the result, and the status in bits 8 to 15; the high word:
 * the bytes written. The entry routine leaves both in v0 and v1. */
unsigned long long decoder_alone_main(void) {
  static const ISzAlloc table = {fixed_table, keep_table};
  const Byte* header = kastrel_stream_start;
  SizeT out_size = (SizeT)header[kSizeOffset] | (SizeT)header[kSizeOffset + 1] << 8 |
                   (SizeT)header[kSizeOffset + 2] << 16 | (SizeT)header[kSizeOffset + 3] << 24;
  SizeT in_size = (SizeT)(kastrel_stream_end - kastrel_stream_start) - kHeaderSize;
  ELzmaStatus status;
  const SRes result = LzmaDecode((Byte*)0x80001000u, &out_size, header + kHeaderSize, &in_size,
                                 header, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                                 (ISzAlloc*)&table);
  return (unsigned long long)out_size << 32 | (unsigned)(status << 8) | (unsigned)(result & 0xFF);
}
