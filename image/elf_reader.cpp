/*
 * Parses an ELF32 little-endian file once, in the constructor, into a list of sections and a map
 * from symbol name to value; later lookups only consult these. Header fields are read through u32
 * and u16, which call need first, so a truncated table ends in an ImageError. The constructor
 * checks section ranges the same way, and section_bytes relies on that when it copies.
 */
#include "image/elf_reader.h"

#include <cstring>

#include "image/image_error.h"

namespace kastrel::image {

namespace {
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtNobits = 8;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSymbolSize = 16;
}  // namespace

ElfFile::ElfFile(Bytes bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
  static const uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 1, 1};
  if (bytes_.size() < 52 || std::memcmp(bytes_.data(), kIdent, sizeof kIdent) != 0)
    throw ImageError(what_ + " is no ELF32 little-endian file");

  uint32_t table = u32(0x20);
  uint16_t entry_size = u16(0x2E);
  uint16_t count = u16(0x30);
  uint16_t names_index = u16(0x32);
  // A file without section headers is accepted: section then returns null and symbol returns
  // nullopt for every name.
  if (count == 0) return;
  if (entry_size != kSectionHeaderSize || names_index >= count)
    throw ImageError(what_ + " has a malformed section header table");
  need(table, uint64_t{count} * kSectionHeaderSize, "section header table");

  struct Raw {
    uint32_t name, type, flags, address, offset, size, link;
  };
  std::vector<Raw> raw;
  for (uint16_t i = 0; i < count; ++i) {
    size_t at = table + i * kSectionHeaderSize;
    raw.push_back({u32(at), u32(at + 4), u32(at + 8), u32(at + 12), u32(at + 16), u32(at + 20),
                   u32(at + 24)});
    // A NOBITS section such as .bss has a size but no bytes in the file, so its range may run past
    // the end.
    if (raw.back().type != kShtNobits) need(raw.back().offset, raw.back().size, "section");
  }

  auto string_at = [&](const Raw& strings, uint32_t offset) {
    if (offset >= strings.size) throw ImageError(what_ + " has a name outside its string table");
    const char* start = reinterpret_cast<const char*>(bytes_.data() + strings.offset + offset);
    // strnlen stops at the table's end when the last name has no NUL.
    return std::string(start, strnlen(start, strings.size - offset));
  };

  for (const Raw& r : raw)
    sections_.push_back(
        {string_at(raw[names_index], r.name), r.type, r.flags, r.address, r.offset, r.size});

  for (const Raw& r : raw) {
    if (r.type != kShtSymtab) continue;
    if (r.link >= raw.size()) throw ImageError(what_ + " has a symbol table without names");
    // A remainder shorter than one entry is ignored: a size of 40 gives the entries at 0 and 16
    // only.
    for (uint32_t at = r.offset; at + kSymbolSize <= r.offset + r.size; at += kSymbolSize) {
      uint32_t name = u32(at);
      // Unnamed entries are skipped, and emplace keeps the first value when a name occurs twice.
      if (name != 0) symbols_.emplace(string_at(raw[r.link], name), u32(at + 4));
    }
  }
}

const ElfSection* ElfFile::section(const std::string& name) const {
  for (const ElfSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<uint32_t> ElfFile::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

// Expects a section of this same file, since the range is not checked again here.
Bytes ElfFile::section_bytes(const ElfSection& section) const {
  if (section.type == kShtNobits) return {};
  return Bytes(bytes_.begin() + section.offset, bytes_.begin() + section.offset + section.size);
}

uint32_t ElfFile::u32(size_t offset) const {
  need(offset, 4, "field");
  return uint32_t{bytes_[offset]} | uint32_t{bytes_[offset + 1]} << 8 |
         uint32_t{bytes_[offset + 2]} << 16 | uint32_t{bytes_[offset + 3]} << 24;
}

uint16_t ElfFile::u16(size_t offset) const {
  need(offset, 2, "field");
  return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
}

void ElfFile::need(uint64_t offset, uint64_t size, const char* table) const {
  // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus size 0x20 gives 0x100000010, where 32 bits
  // would wrap to 0x10 and pass.
  if (offset + size > bytes_.size())
    throw ImageError(what_ + " is truncated: a " + table + " runs past its " +
                     std::to_string(bytes_.size()) + " bytes");
}

}  // namespace kastrel::image
