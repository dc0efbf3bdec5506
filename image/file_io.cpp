/*
 * Reads whole files up to a limit, and writes files either as new private ones or by renaming a
 * finished temporary over the path. FileDescriptor closes what was opened when a function is left,
 * by exception too; where the result of close matters, the writers release the descriptor first
 * and close it themselves. Failed system calls become ImageError with the errno text, so errno has
 * to be taken before another call can change it. The atomic write keeps its temporary registered
 * with the interrupt cleanup until the rename is done.
 */
#include "image/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "image/image_error.h"
#include "image/interrupt_cleanup.h"
#include "image/output_target.h"

namespace kastrel::image {

std::string lower_case_error(int error_number) {
  std::string text = std::strerror(error_number);
  // tolower is undefined for a negative char, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Swapping hands the old descriptor to the temporary on the right, whose destructor closes it.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and does not close the same number a second
  // time.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string cannot(const std::string& verb, const std::string& what, const std::string& path,
                   int error_number) {
  return "cannot " + verb + " " + what + " '" + path + "': " + lower_case_error(error_number);
}

// write may take only part of the data: of 10 bytes with 4 taken, the next round starts at data +
// 4 with 6 to go. On false, errno still holds the reason.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Bytes read_file(const std::string& path, const std::string& what, uint64_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw ImageError(what + " '" + path + "' not found");
    throw ImageError(cannot("read", what, path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ImageError(cannot("read", what, path, errno));
  // Opening a folder read-only succeeds, so it is refused here.
  if (S_ISDIR(st.st_mode)) throw ImageError(cannot("read", what, path, EISDIR));

  Bytes bytes;
  if (S_ISREG(st.st_mode))
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(st.st_size, max_bytes + 1)));
  uint8_t chunk[1 << 16];
  while (bytes.size() <= max_bytes) {
    // With max_bytes 100 and 100 bytes held, want is 1; getting that byte makes 101 and ends the
    // loop.
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(sizeof chunk, max_bytes + 1 - bytes.size()));
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ImageError(cannot("read", what, path, errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::optional<uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return static_cast<uint64_t>(st.st_size);
  return std::nullopt;
}

void write_new_file(const std::string& path, const Bytes& bytes, const std::string& what) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw ImageError(cannot("write", what, path, errno));
  bool ok = write_all(fd.get(), bytes.data(), bytes.size());
  // Saved because close may overwrite errno.
  int error_number = errno;
  // close can report a write error that came late; it counts only if writing went well, so the
  // first error is the one reported.
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    error_number = errno;
  }
  if (!ok) throw ImageError(cannot("write", what, path, error_number));
}

void write_file_atomically(const std::string& path, const Bytes& bytes, const std::string& what) {
  OutputTarget target = resolve_output(path, what);
  // In the target's own folder, because rename cannot cross file systems.
  std::string temporary = target.folder + "/.kastrel-image.XXXXXX";
  std::optional<RemovedOnInterrupt> removed;
  FileDescriptor fd(-1);
  {
    InterruptsHeld held;
    // mkostemp replaces the XXXXXX in place, so from here on `temporary` is the real name.
    fd = FileDescriptor(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
      throw ImageError("cannot write " + describe(target, what) + ": " + lower_case_error(errno));
    removed.emplace(temporary, RemovedOnInterrupt::Kind::file);
  }
  auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    throw ImageError("cannot write " + describe(target, what) + ": " +
                     lower_case_error(error_number));
  };

  // mkstemp makes the file private; the result is an ordinary build output.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // On the disk before its name is: a power cut leaves the old file or the
  // whole new one, never an empty or partial one.
  if (::fchmod(fd.get(), 0666 & ~mask) != 0 || !write_all(fd.get(), bytes.data(), bytes.size()) ||
      ::fsync(fd.get()) != 0)
    fail(errno);
  if (::close(fd.release()) != 0) fail(errno);
  // What is there may have changed while the image was built.
  try {
    // resolve_output may itself refuse the path by now; the catch removes the temporary for either
    // throw.
    if (resolve_output(path, what).file != target.file)
      throw ImageError(describe(target, what) + " changed while it was written");
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), target.file.c_str()) != 0) fail(errno);
  // Only after the rename: released earlier, an interrupt in between would leave the temporary
  // behind.
  removed.reset();

  // The new name is an entry in the folder, so the folder needs its own flush. EINVAL is let
  // through: some file systems cannot sync a folder.
  FileDescriptor folder(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || (::fsync(folder.get()) != 0 && errno != EINVAL))
    throw ImageError("cannot flush the folder of " + describe(target, what) + ": " +
                     lower_case_error(errno));
}

}  // namespace kastrel::image
