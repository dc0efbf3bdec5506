// Links the loader with a payload stream through the link script: the image
// size fixes the BSS, the stack and the probability table, so every payload
// gets a link of its own.
#pragma once

#include <string>

#include "image/file_io.h"

namespace kastrel::image {

struct ToolPaths {
  std::string ld;      // the cross linker
  std::string script;  // kastrel.ld
  std::string loader;  // all loader objects as one relocatable object
};

// The paths that the build of this tree found, for programs that run in the
// build tree (tests, benchmarks).
ToolPaths default_tool_paths();

// kastrel-image's own defaults: the loader object and the link script in
// ../share/kastrel beside the folder of `executable`, where the install puts
// them and where the build tree stages them; the cross linker as the
// configure found it, or by its name on PATH where that path is missing.
// An empty `executable` leaves the two files empty.
ToolPaths tool_paths_beside(const std::string& executable);

// The running program's own path, links resolved; empty when unknown.
std::string own_executable();

struct LinkedImage {
  Bytes boot_image;  // the flat bytes from the link address to the image end
  Bytes linked_elf;  // the linker's output, for inspection
};

// Throws ImageError with the linker's own message when it fails, and when its
// output does not begin at the link address.
LinkedImage link_boot_image(const Bytes& stream, const ToolPaths& tools);

// Runs a program with an argument vector (no shell); returns its exit status
// and everything it wrote to stdout and stderr.
struct ProgramResult {
  int status;  // exit code, or -1 when it did not exit normally
  std::string output;
};
ProgramResult run_program(const std::vector<std::string>& argv);

// The file that run_program runs for `program`, made absolute: as given when
// it names a path, else the first executable of that name on PATH. Empty when
// there is none.
std::string find_program(const std::string& program);

}  // namespace kastrel::image
