// A private temporary directory that is removed, with everything in it, when
// the object goes away: on success, on a refusal and on an exception alike.
#pragma once

#include <string>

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
};

}  // namespace kastrel::image
