// A private temporary directory that is removed, with everything in it, when
// the object goes away: on success, on a refusal and on an exception alike.
// An interrupt removes the folder too, once the files made in it are removed
// (those registered through registered_file).
#pragma once

#include <list>
#include <optional>
#include <string>

#include "image/interrupt_cleanup.h"

namespace kastrel::image {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // file(name), registered for removal on an interrupt until the folder is
  // removed with everything in it: a registration released any earlier
  // would leave an interrupt just then a folder that is not empty.
  std::string registered_file(const std::string& name);

 private:
  std::string path_;
  std::optional<RemovedOnInterrupt> removed_;
  std::list<RemovedOnInterrupt> removed_files_;
};

}  // namespace kastrel::image
