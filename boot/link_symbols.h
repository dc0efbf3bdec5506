// Addresses that the link fixes from the image size (kastrel.ld). The loader
// reaches every region through these constants; nothing is computed at run
// time from where the code happens to run.
#pragma once

#include <stdint.h>

#include "boot/memory_map.h"

extern "C" {
extern const unsigned char kastrel_stream_start[];  // first byte after the strings
extern const unsigned char kastrel_stream_end[];    // image end
extern unsigned char kastrel_bss_start[];
extern unsigned char kastrel_bss_end[];
extern unsigned char kastrel_stack_top[];  // = probability table base
#if defined(KASTREL_HOST)
// Host builds have no link script: a test that links the kernel unpacking
// defines the kernel range here, and the table's room as kastrel_stack_top.
extern unsigned char kastrel_host_kernel[];
#endif
}

namespace kastrel {

// Where the kernel is unpacked and entered.
inline unsigned char* kernel_base() {
#if defined(KASTREL_HOST)
  return kastrel_host_kernel;
#else
  return reinterpret_cast<unsigned char*>(kKernelAddress);
#endif
}

}  // namespace kastrel
