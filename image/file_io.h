// Whole-file reads and atomic writes for the image build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kastrel::image {

using Bytes = std::vector<uint8_t>;

// `what` names the file's role in messages ("kernel", "loader object"...).
Bytes read_file(const std::string& path, const std::string& what);

// Writes to a temporary file next to `path` and renames it over `path`, so a
// reader never sees half a file and a failed write leaves `path` as it was.
void write_file_atomically(const std::string& path, const Bytes& bytes, const std::string& what);

}  // namespace kastrel::image
