/*
 * Reads a boot image whole into memory, in steps of up to 1 MiB, and stops one byte past the
 * limit, enough to tell a full-size file from a larger one. An error met while reading is kept
 * until the descriptor is closed and only then thrown.
 */
#include "board/boot_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kastrel::board {
namespace {

std::string cannot_read(const std::string& path, int error_number) {
  std::string reason = strerror(error_number);
  if (!reason.empty())
    reason[0] = static_cast<char>(tolower(static_cast<unsigned char>(reason[0])));
  return "cannot read '" + path + "': " + reason;
}

std::string limit_text() {
  return std::to_string(kMaxBootFileSize) + " bytes for a bootable file (" +
         std::to_string(kRamSize >> 20) + " MiB of RAM and " +
         std::to_string(kElfTablesRoom >> 10) + " KiB of ELF headers and tables)";
}

}  // namespace

std::vector<uint8_t> read_boot_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BootFileError(cannot_read(path, errno));
  std::vector<uint8_t> bytes;
  int error_number = 0;
  // A directory opens; its first read fails (EISDIR), as does a read of any
  // file whose contents the system cannot give.
  while (bytes.size() <= kMaxBootFileSize) {
    const size_t held = bytes.size();
    // At least 1, since the loop runs only while `held` is within the limit. After 64 full steps
    // it is 65537: the 64 KiB left and one byte to show excess.
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(1 << 20, kMaxBootFileSize + 1 - held));
    bytes.resize(held + want);
    const ssize_t n = read(fd, bytes.data() + held, want);
    // Copied before another call can change errno.
    const int read_error = errno;
    // Drops the part that was not filled; a failed read counts as 0 bytes, so an interrupted one
    // is retried from the same place.
    bytes.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && read_error == EINTR) continue;
    if (n < 0) error_number = read_error;
    if (n <= 0) break;
  }
  struct stat st {};
  // The size is quoted only for a regular file; for a pipe or device st_size need not tell how
  // much there is to read.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (error_number != 0) throw BootFileError(cannot_read(path, error_number));
  if (bytes.size() > kMaxBootFileSize)
    throw BootFileError(regular ? "'" + path + "' is " + std::to_string(st.st_size) +
                                      " bytes, over the limit of " + limit_text()
                                : "'" + path + "' holds more than the limit of " + limit_text());
  return bytes;
}

}  // namespace kastrel::board
