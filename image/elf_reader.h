// A small reader of ELF32 little-endian files: enough to take the boot image
// out of the linked loader and to look up its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/file_io.h"

namespace kastrel::image {

struct ElfSection {
  std::string name;
  uint32_t type;
  uint32_t flags;
  uint32_t address;
  uint32_t offset;
  uint32_t size;
};

class ElfFile {
 public:
  // Throws ImageError naming `what` when the bytes are no ELF32 LE file or a
  // table runs past the end.
  ElfFile(Bytes bytes, std::string what);

  const std::vector<ElfSection>& sections() const { return sections_; }
  const ElfSection* section(const std::string& name) const;
  std::optional<uint32_t> symbol(const std::string& name) const;
  // The file bytes of a section; empty for SHT_NOBITS.
  Bytes section_bytes(const ElfSection& section) const;
  const Bytes& bytes() const { return bytes_; }

 private:
  uint32_t u32(size_t offset) const;
  uint16_t u16(size_t offset) const;
  void need(uint64_t offset, uint64_t size, const char* table) const;

  Bytes bytes_;
  std::string what_;
  std::vector<ElfSection> sections_;
  std::map<std::string, uint32_t> symbols_;
};

}  // namespace kastrel::image
