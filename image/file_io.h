// Whole-file reads and atomic writes for the image build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kastrel::image {

using Bytes = std::vector<uint8_t>;

// `what` names the file's role in messages ("kernel", "loader object"...).
// Reads at most `max_bytes` + 1 bytes: enough for the caller to see that the
// file is too large without holding all of it, or reading a device forever.
Bytes read_file(const std::string& path, const std::string& what,
                uint64_t max_bytes = UINT64_MAX - 1);

// The size of a regular file, if it is one.
std::optional<uint64_t> regular_file_size(const std::string& path);

// Makes a new file at `path` (refusing one that is there), readable by the
// owner alone: for the build's own temporary files.
void write_new_file(const std::string& path, const Bytes& bytes, const std::string& what);

// Writes to a temporary file next to `path`, flushes it to the disk and
// renames it over `path`, so a reader never sees half a file and a failed
// write leaves `path` as it was. A link at `path` stays: the file it names is
// replaced. Refuses a `path` that is a device, FIFO, socket or folder.
void write_file_atomically(const std::string& path, const Bytes& bytes, const std::string& what);

}  // namespace kastrel::image
