// A private temporary directory that is removed, with everything in it, when
// the object goes away: on success, on a refusal and on an exception alike.
// An interrupt removes the folder too, once the files made in it are removed
// (they are registered by whoever makes them).
#pragma once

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

 private:
  std::string path_;
  std::optional<RemovedOnInterrupt> removed_;
};

}  // namespace kastrel::image
