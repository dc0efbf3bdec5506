#include <unistd.h>

#include <filesystem>

#include "image/boot_image_link.h"

namespace kastrel::image {

namespace {

// The cross linker that the configure found; on a machine where that path
// does not exist, the same program name on PATH.
std::string cross_linker() {
  const std::string configured = KASTREL_DEFAULT_LD;
  if (::access(configured.c_str(), X_OK) == 0) return configured;
  return std::filesystem::path(configured).filename().string();
}

}  // namespace

// Baked in by image/CMakeLists.txt from what the configure found.
ToolPaths default_tool_paths() {
  return {KASTREL_DEFAULT_LD, KASTREL_DEFAULT_LINK_SCRIPT, KASTREL_DEFAULT_LOADER_OBJECT};
}

ToolPaths tool_paths_beside(const std::string& executable) {
  if (executable.empty()) return {cross_linker(), "", ""};
  // readlink has resolved every link: a linked-to kastrel-image still finds
  // the folder it was installed with.
  std::filesystem::path share =
      (std::filesystem::path(executable).parent_path() / KASTREL_SHARE_FROM_BIN).lexically_normal();
  return {cross_linker(), (share / "kastrel.ld").string(), (share / "loader.o").string()};
}

std::string own_executable() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

}  // namespace kastrel::image
