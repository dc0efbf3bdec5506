#include "image/huge_page_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace kastrel::image {

namespace {

constexpr size_t kHugePage = 2u << 20;

}  // namespace

void* allocate_encoder_memory(size_t size) {
  if (size < kHugePage) return std::malloc(size);
  const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* block = std::aligned_alloc(kHugePage, rounded);
  // Only advice: without huge pages the block works all the same.
  if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

void release_encoder_memory(void* block) { std::free(block); }

}  // namespace kastrel::image
