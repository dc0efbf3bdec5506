/*
 * Turns a flat kernel into a boot image file by compressing, linking and wrapping it, with a size
 * check before the first step and after each of the next two. Each stage's result is kept in the
 * ImageFile that is returned, and the first size out of range ends the build with an ImageError.
 * The kernel and boot image checks also stand alone for other callers.
 */
#include "image/image_build.h"

#include "boot/memory_map.h"
#include "image/elf_wrapper.h"
#include "image/image_error.h"

namespace kastrel::image {

// A size of exactly kMaxKernelSize passes. With size_is_lower_bound the message says "at least",
// since reading stopped before the kernel's real end was known.
void check_kernel_size(uint64_t size, const std::string& kernel_name, bool size_is_lower_bound) {
  if (size == 0)
    throw ImageError("kernel '" + kernel_name + "' is empty: it must hold at least 1 byte");
  if (size > kMaxKernelSize)
    throw ImageError("kernel '" + kernel_name + "' is " + (size_is_lower_bound ? "at least " : "") +
                     std::to_string(size) + " bytes, over the limit of " +
                     std::to_string(kMaxKernelSize) +
                     " bytes: it must end at or below the loader's link address 0x82000000");
}

void check_boot_image_size(uint64_t size, const std::string& kernel_name) {
  if (size > kMaxImageSize)
    throw ImageError("boot image of kernel '" + kernel_name + "' is " + std::to_string(size) +
                     " bytes, over the limit of " + std::to_string(kMaxImageSize) +
                     " bytes: its copy at 0x82000000 would overlap the loaded image");
}

namespace {

// The stream is only a part of the boot image, so passing here does not replace
// check_boot_image_size after the link.
void check_stream_size(uint64_t size, const std::string& kernel_name) {
  if (size > kMaxImageSize)
    throw ImageError("payload stream of kernel '" + kernel_name + "' is " + std::to_string(size) +
                     " bytes, over the boot image's limit of " + std::to_string(kMaxImageSize) +
                     " bytes: its copy at 0x82000000 would overlap the loaded image");
}

}  // namespace

ImageFile build_image_file(const Bytes& kernel, const std::string& kernel_name,
                           const CompressOptions& options, const ToolPaths& tools) {
  check_kernel_size(kernel.size(), kernel_name);
  ImageFile image;
  image.stream = compress_kernel(kernel, options);
  // A stream this long cannot fit whatever the loader's size: say so before
  // the linker's own check does in its terms.
  check_stream_size(image.stream.size(), kernel_name);
  LinkedImage linked = link_boot_image(image.stream, tools);
  check_boot_image_size(linked.boot_image.size(), kernel_name);
  // Moved before wrapping, because wrap_boot_image reads the bytes from their new place;
  // linked.boot_image must not be used after this.
  image.boot_image = std::move(linked.boot_image);
  image.linked_elf = std::move(linked.linked_elf);
  image.file = wrap_boot_image(image.boot_image);
  return image;
}

}  // namespace kastrel::image
