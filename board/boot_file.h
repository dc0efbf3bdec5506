// Reading a boot image file from disk, bounded by what the boot ROM can boot.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"

namespace kastrel::board {

// The most that a bootable file holds: a segment that fills the RAM, and
// room for the ELF headers and tables around it.
inline constexpr uint64_t kElfTablesRoom = 64u << 10;
inline constexpr uint64_t kMaxBootFileSize = uint64_t{kRamSize} + kElfTablesRoom;

// A file that cannot be read, or is larger than a bootable file; the message
// names the file (and the limit).
class BootFileError : public std::runtime_error {
 public:
  explicit BootFileError(const std::string& message) : std::runtime_error(message) {}
};

// Reads at most kMaxBootFileSize + 1 bytes of `path`: enough to refuse a
// larger file, or a device without end, without holding all of it.
std::vector<uint8_t> read_boot_file(const std::string& path);

}  // namespace kastrel::board
