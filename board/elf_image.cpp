/*
 * Checks a 32-bit little-endian MIPS executable and extracts its single loadable segment as it
 * would lie in memory. The checks run from the file header through the program headers to the
 * segment, each making sure that the fields read next lie inside the file; the first that fails
 * throws BadImage with the values concerned. Nothing is copied until all have passed.
 */
#include "board/elf_image.h"

#include <stdio.h>

namespace kastrel::board {
namespace {

constexpr uint32_t kKseg0 = 0x80000000u;
constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfMachineMips = 8;
constexpr uint32_t kProgramHeaderLoad = 1;
constexpr uint32_t kElfHeaderSize = 52;
constexpr uint32_t kProgramHeaderSize = 32;

// Neither reader checks bounds: the caller must know that the bytes at `at` are in the file.
uint16_t le16(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint16_t>(f[at] | f[at + 1] << 8);
}
uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint32_t>(f[at]) | static_cast<uint32_t>(f[at + 1]) << 8 |
         static_cast<uint32_t>(f[at + 2]) << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

LoadableSegment read_boot_elf(const std::vector<uint8_t>& f, uint32_t ram_size) {
  if (f.size() < 4 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    throw BadImage("not an ELF file: it does not begin with 7f 45 4c 46");
  // Every header field read below lies within these 52 bytes.
  if (f.size() < kElfHeaderSize)
    throw BadImage("truncated ELF header: " + std::to_string(f.size()) +
                   " bytes, the header takes 52");
  if (f[4] != 1) throw BadImage("ELF class " + std::to_string(f[4]) + " is not 1 (32-bit objects)");
  if (f[5] != 1)
    throw BadImage("ELF data encoding " + std::to_string(f[5]) + " is not 1 (little-endian)");
  if (le16(f, 0x12) != kElfMachineMips)
    throw BadImage("ELF machine " + std::to_string(le16(f, 0x12)) + " is not 8 (MIPS)");
  if (le16(f, 0x10) != kElfTypeExec)
    throw BadImage("ELF type " + std::to_string(le16(f, 0x10)) + " is not 2 (executable)");

  const uint32_t ph_offset = le32(f, 0x1C);
  const uint16_t ph_entry_size = le16(f, 0x2A);
  const uint16_t ph_count = le16(f, 0x2C);
  // With no program headers the entry size does not matter; such a file is refused below for
  // having 0 loadable segments.
  if (ph_count != 0 && ph_entry_size != kProgramHeaderSize)
    throw BadImage("program header entry size " + std::to_string(ph_entry_size) + " is not 32");
  // Summed in 64 bits: an offset of 0xFFFFFFF0 with one entry gives 0x100000010, where 32 bits
  // would wrap to 0x10 and pass.
  if (static_cast<uint64_t>(ph_offset) + uint64_t{ph_count} * kProgramHeaderSize > f.size())
    throw BadImage("program header table at " + hex(ph_offset) + " runs past the end of the " +
                   std::to_string(f.size()) + "-byte file");

  int loads = 0;
  // Holds the last loadable header found, so it is meaningful only once the count is known to be
  // 1.
  size_t load_at = 0;
  for (uint32_t i = 0; i < ph_count; ++i) {
    const size_t at = ph_offset + size_t{i} * kProgramHeaderSize;
    if (le32(f, at) == kProgramHeaderLoad) {
      ++loads;
      load_at = at;
    }
  }
  if (loads != 1)
    throw BadImage(std::to_string(loads) + " loadable segments; the boot ROM loads exactly 1");

  const uint32_t file_offset = le32(f, load_at + 0x04);
  const uint32_t address = le32(f, load_at + 0x08);
  const uint32_t file_size = le32(f, load_at + 0x10);
  const uint32_t memory_size = le32(f, load_at + 0x14);
  if (static_cast<uint64_t>(file_offset) + file_size > f.size())
    throw BadImage("segment bytes " + hex(file_offset) + " to " +
                   hex(uint64_t{file_offset} + file_size) + " run past the end of the " +
                   std::to_string(f.size()) + "-byte file");
  if (memory_size < file_size)
    throw BadImage("segment memory size " + hex(memory_size) + " is below its file size " +
                   hex(file_size));
  // The file size is 0 here as well, by the test above.
  if (memory_size == 0) throw BadImage("the loadable segment is empty");
  const uint64_t end = uint64_t{address} + memory_size;
  // The end is exclusive and may equal the end of RAM: with 64 MiB, 0x84000000 is accepted.
  if (address < kKseg0 || end > uint64_t{kKseg0} + ram_size)
    throw BadImage("segment " + hex(address) + " to " + hex(end) + " lies outside RAM (" +
                   hex(kKseg0) + " to " + hex(uint64_t{kKseg0} + ram_size) + ")");
  const uint32_t entry = le32(f, 0x18);
  // The bound is the memory size, so an entry in the zero-filled tail passes too.
  if (entry < address || entry >= end || entry % 4 != 0)
    throw BadImage("entry " + hex(entry) + " is not an instruction of the segment " + hex(address) +
                   " to " + hex(end));

  LoadableSegment segment;
  segment.address = address;
  segment.entry = entry;
  segment.bytes.assign(f.begin() + file_offset, f.begin() + file_offset + file_size);
  // Memory beyond the file's bytes reads as zero: file size 0x300 and memory size 0x400 give 0x100
  // zero bytes at the end.
  segment.bytes.resize(memory_size, 0);
  return segment;
}

}  // namespace kastrel::board
