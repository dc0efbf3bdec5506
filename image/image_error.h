// Every refusal of the image build is one of these: a lower-case message that
// names the file and the limit, printed once by the tool.
#pragma once

#include <stdexcept>
#include <string>

namespace kastrel::image {

class ImageError : public std::runtime_error {
 public:
  explicit ImageError(const std::string& message) : std::runtime_error(message) {}
};

// strerror() starts with a capital letter; the tool's messages are lower case.
std::string lower_case_error(int error_number);

}  // namespace kastrel::image
