/*
 * Writes a complete ELF executable around a boot image by appending each field in file order to
 * one byte vector. Table offsets are computed from the image size up front, because the headers at
 * the front point to tables written later. Nothing is patched afterwards, so the order and sizes
 * of the writes must agree with those offsets.
 */
#include "image/elf_wrapper.h"

#include <string_view>

#include "boot/memory_map.h"

namespace kastrel::image {

namespace {

// ELF constants, under the names the ELF format gives them.
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_MIPS = 8;  // also for little-endian MIPS
constexpr uint32_t EV_CURRENT = 1;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_X = 1, PF_R = 4;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STB_GLOBAL_NOTYPE = 0x10, STB_LOCAL_SECTION = 0x03;
constexpr uint16_t SHN_ABS = 0xFFF1;

constexpr uint16_t kTextIndex = 1;
constexpr uint16_t kStrtabIndex = 3;
constexpr uint16_t kShstrtabIndex = 4;
// Goes into .symtab's info field, which holds the index of the first non-local symbol; the locals,
// here 0 and 1, must therefore come first.
constexpr uint32_t kFirstGlobalSymbol = 2;
// Six 16-byte symbols take 96 bytes; with the string tables' 81 and 33 that is 210, padded to the
// 212 in section_headers_offset. Five 40-byte section headers then make up kTrailerSize, 412.
constexpr uint32_t kSymbolCount = 6;

// Name offsets follow from the order of the names in each table.
constexpr std::string_view kStrtab(
    "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
// "startup" fills bytes 1 to 7 and its NUL byte 8, so the next name begins at 9. Renaming a symbol
// shifts every later offset and the table length.
constexpr uint32_t kNameStartup = 1, kNameSize = 9, kNameStart = 33, kNameEnd = 58;
// The explicit length is needed because a string_view made from the bare literal would end at the
// first NUL, which is byte 0.
constexpr std::string_view kShstrtab("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
constexpr uint32_t kNameSymtab = 1, kNameStrtabSection = 9, kNameShstrtab = 17, kNameText = 27;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  // Takes an absolute file offset, which must not lie before the current end: resize would then
  // cut off bytes already written.
  void zeros_to(size_t offset) { out_.resize(offset, 0); }
  void bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
  void text(std::string_view s) { bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  void symbol(uint32_t name, uint32_t value, uint8_t info, uint16_t section) {
    u32(name);
    u32(value);
    u32(0);  // size
    u8(info);
    u8(0);  // default visibility
    u16(section);
  }
  void section_header(uint32_t name, uint32_t type, uint32_t flags, uint32_t address,
                      uint32_t offset, uint32_t size, uint32_t link, uint32_t info,
                      uint32_t alignment, uint32_t entry_size) {
    for (uint32_t field :
         {name, type, flags, address, offset, size, link, info, alignment, entry_size})
      u32(field);
  }

 private:
  Bytes& out_;
};

}  // namespace

Bytes wrap_boot_image(const Bytes& boot_image) {
  const uint32_t size = static_cast<uint32_t>(boot_image.size());
  // For a 5-byte image .symtab lands at 0x1008, .strtab at 0x1068, .shstrtab at 0x10B9 and the
  // section headers at 0x10DC, after two bytes of padding.
  const uint32_t symtab = symbol_table_offset(size);
  const uint32_t strtab = symtab + kSymbolCount * 16;
  const uint32_t shstrtab = strtab + static_cast<uint32_t>(kStrtab.size());
  const uint32_t section_headers = section_headers_offset(size);

  Bytes out;
  out.reserve(boot_image_file_size(size));
  Writer w(out);

  // ELF header.
  w.bytes(reinterpret_cast<const uint8_t*>("\x7F"
                                           "ELF\x01\x01\x01"),
          7);      // 32-bit, LE, v1
  w.zeros_to(16);  // OS ABI System V, ABI version 0, padding
  w.u16(ET_EXEC);
  w.u16(EM_MIPS);
  w.u32(EV_CURRENT);
  w.u32(kLoadAddress);  // entry: the segment's first byte
  w.u32(52);            // program headers right after this header
  w.u32(section_headers);
  w.u32(0);  // flags: none
  w.u16(52);
  w.u16(32);
  w.u16(1);
  w.u16(40);
  w.u16(5);
  w.u16(kShstrtabIndex);

  // The one program header: the boot image, read and execute, no BSS tail.
  w.u32(PT_LOAD);
  w.u32(kSegmentOffset);
  w.u32(kLoadAddress);
  w.u32(kLoadAddress);
  w.u32(size);
  w.u32(size);
  w.u32(PF_R | PF_X);
  // With this alignment the segment's file offset and address must agree modulo 0x1000.
  w.u32(0x1000);

  w.zeros_to(kSegmentOffset);
  w.bytes(boot_image.data(), boot_image.size());
  w.zeros_to(symtab);

  w.symbol(0, 0, 0, 0);
  w.symbol(0, kLoadAddress, STB_LOCAL_SECTION, kTextIndex);
  w.symbol(kNameStartup, kLoadAddress, STB_GLOBAL_NOTYPE, kTextIndex);
  // An absolute symbol: its value is the size itself, not an address in .text.
  w.symbol(kNameSize, size, STB_GLOBAL_NOTYPE, SHN_ABS);
  w.symbol(kNameStart, kLoadAddress, STB_GLOBAL_NOTYPE, kTextIndex);
  w.symbol(kNameEnd, kLoadAddress + size, STB_GLOBAL_NOTYPE, kTextIndex);

  w.text(kStrtab);
  w.text(kShstrtab);
  w.zeros_to(section_headers);

  // The order of these headers fixes their indices: null 0, .text 1, .symtab 2, .strtab 3,
  // .shstrtab 4. The k...Index constants and the count of 5 in the ELF header depend on it.
  w.section_header(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  w.section_header(kNameText, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kLoadAddress, kSegmentOffset,
                   size, 0, 0, 1, 0);
  w.section_header(kNameSymtab, SHT_SYMTAB, 0, 0, symtab, kSymbolCount * 16, kStrtabIndex,
                   kFirstGlobalSymbol, 4, 16);
  w.section_header(kNameStrtabSection, SHT_STRTAB, 0, 0, strtab,
                   static_cast<uint32_t>(kStrtab.size()), 0, 0, 1, 0);
  w.section_header(kNameShstrtab, SHT_STRTAB, 0, 0, shstrtab,
                   static_cast<uint32_t>(kShstrtab.size()), 0, 0, 1, 0);
  return out;
}

}  // namespace kastrel::image
