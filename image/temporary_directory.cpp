/*
 * Makes a uniquely named folder under TMPDIR, or /tmp when that is unset or empty, and deletes it
 * with its contents on destruction.
 */
#include "image/temporary_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "image/image_error.h"

namespace kastrel::image {

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kastrel-image.XXXXXX";
  InterruptsHeld held;
  if (::mkdtemp(pattern.data()) == nullptr)
    throw ImageError("cannot make a temporary directory '" + pattern +
                     "': " + lower_case_error(errno));
  path_ = pattern;
  // No destructor runs for an object whose constructor throws, so the new folder is removed by
  // hand.
  try {
    removed_.emplace(path_, RemovedOnInterrupt::Kind::folder);
  } catch (...) {
    ::rmdir(path_.c_str());
    throw;
  }
}

std::string TemporaryDirectory::registered_file(const std::string& name) {
  const std::string path = file(name);
  removed_files_.emplace_back(path, RemovedOnInterrupt::Kind::file);
  return path;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // Errors are dropped, as a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kastrel::image
