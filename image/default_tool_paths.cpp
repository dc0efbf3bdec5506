#include "image/boot_image_link.h"

namespace kastrel::image {

// Baked in by image/CMakeLists.txt from what the configure found.
ToolPaths default_tool_paths() {
  return {KASTREL_DEFAULT_LD, KASTREL_DEFAULT_LINK_SCRIPT, KASTREL_DEFAULT_LOADER_OBJECT};
}

}  // namespace kastrel::image
