/*
 * Finds the file that a write to a given path would land on, reading the file system but changing
 * nothing in it. resolve_output walks the links one lstat at a time until it meets a regular file,
 * a name not yet there, or a reason to throw. It then fills in the folder and an identity by which
 * two targets can be compared.
 */
#include "image/output_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "image/image_error.h"

namespace kastrel::image {

namespace {

// As the kernel's own limit on links followed in one path.
constexpr int kMaxLinks = 40;

const char* type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// "/x" gives "/" rather than an empty string, and a bare name gives ".", so the result can be
// passed to stat.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty on failure. readlink does not report a cut-off target, so one that fills the buffer counts
// as a failure too.
std::string read_link(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0 || n == static_cast<ssize_t>(sizeof target)) return {};
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

std::string describe(const OutputTarget& target, const std::string& what) {
  std::string text = what + " '" + target.path + "'";
  if (target.through_link) text += " (a link to '" + target.file + "')";
  return text;
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, ""};
}

OutputTarget resolve_output(const std::string& path, const std::string& what) {
  OutputTarget target;
  target.path = path;
  target.file = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(target.file.c_str(), &st) != 0) {
      if (errno != ENOENT)
        throw ImageError("cannot write " + describe(target, what) + ": " + lower_case_error(errno));
      break;  // a new file
    }
    if (S_ISLNK(st.st_mode)) {
      // Link 41 throws: `links` counts those already followed.
      if (links == kMaxLinks)
        throw ImageError("cannot write " + what + " '" + path + "': " + lower_case_error(ELOOP));
      std::string next = read_link(target.file);
      if (next.empty())
        throw ImageError("cannot write " + what + " '" + path + "': cannot read the link '" +
                         target.file + "'");
      // A relative target starts from the link's own folder: "out/a" leading to "b" becomes
      // "out/b".
      bool beside = next[0] != '/' && target.file.find('/') != std::string::npos;
      target.file = beside ? folder_of(target.file) + "/" + next : next;
      target.through_link = true;
      continue;
    }
    if (!S_ISREG(st.st_mode))
      throw ImageError(describe(target, what) + " is " + type_name(st.st_mode) +
                       ", not a regular file: kastrel-image writes only regular files");
    target.exists = true;
    // The empty name makes hard links to one file compare equal.
    target.identity = FileIdentity{st.st_dev, st.st_ino, ""};
    break;
  }
  target.folder = folder_of(target.file);
  if (!target.exists) {
    // stat follows links, so two routes to one folder give the same identity; a missing folder
    // leaves none.
    if (std::optional<FileIdentity> folder = identity_of(target.folder)) {
      target.identity = folder;
      target.identity->name = name_of(target.file);
    }
  }
  return target;
}

}  // namespace kastrel::image
