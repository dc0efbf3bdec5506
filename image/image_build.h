// The whole image build: compress the kernel, link the boot image, wrap it as
// the boot image file, refusing whatever the loader could not boot.
#pragma once

#include <string>

#include "image/boot_image_link.h"
#include "image/payload_stream.h"

namespace kastrel::image {

struct ImageFile {
  Bytes stream;      // the payload stream, header included
  Bytes boot_image;  // S bytes: code, strings, payload stream
  Bytes file;        // the boot image file
  Bytes linked_elf;  // the linker's output
};

// `kernel_name` names the kernel in messages. Throws ImageError for a kernel
// that is empty or over the room below the link address, and for a boot image
// too large to be moved to the link address.
ImageFile build_image_file(const Bytes& kernel, const std::string& kernel_name,
                           const CompressOptions& options, const ToolPaths& tools);

// The same limits, for callers that link streams of their own.
// `size_is_lower_bound`: the kernel was read only up to `size` bytes.
void check_kernel_size(uint64_t size, const std::string& kernel_name,
                       bool size_is_lower_bound = false);
void check_boot_image_size(uint64_t size, const std::string& kernel_name);

}  // namespace kastrel::image
