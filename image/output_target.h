// Where a build output really goes, decided before anything is written: the
// file that a symbolic link names rather than the link, and never a device,
// FIFO, socket or folder, which a rename would replace with a plain file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kastrel::image {

// A file told apart from every other by its device and inode; a file that
// does not exist yet by its folder's device and inode and its name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && name == other.name;
  }
};

struct OutputTarget {
  std::string path;                      // as given
  std::string file;                      // the file written: `path`, or the end of its links
  std::string folder;                    // file's folder, where the rename happens
  bool through_link = false;             // path is a symbolic link
  bool exists = false;                   // file exists (a link may lead nowhere yet)
  std::optional<FileIdentity> identity;  // none when the folder cannot be read
};

// Follows the links from `path`; throws ImageError, naming `what`, for an
// existing file that is not a regular file and for links that loop. A link
// that leads nowhere is kept: the file it names is made.
OutputTarget resolve_output(const std::string& path, const std::string& what);

// The identity of an existing file, links followed.
std::optional<FileIdentity> identity_of(const std::string& path);

// "output 'x'", or "output 'x' (a link to 'y')".
std::string describe(const OutputTarget& target, const std::string& what);

}  // namespace kastrel::image
