/*
 * Builds a benchmark input by listing library directories, sorting the paths found and joining the
 * contents of the files that pass a header check until the byte limit is reached.
 */
#include "image/bench/mips_code_corpus.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kastrel::image {

namespace {

namespace fs = std::filesystem;

bool is_mips_code(const Bytes& bytes) {
  static const uint8_t kElf[] = {0x7F, 'E', 'L', 'F', 1, 1};  // ELF32 little-endian
  return (bytes.size() > 20 && std::memcmp(bytes.data(), kElf, sizeof kElf) == 0 &&
          bytes[18] == 8) ||
         (bytes.size() > 8 && std::memcmp(bytes.data(), "!<arch>\n", 8) == 0);
}

}  // namespace

Bytes mips_code_corpus(size_t limit, size_t& file_count) {
  std::vector<fs::path> paths;
  for (const char* directory : {KASTREL_BENCH_LIB_DIRS}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      std::string name = entry.path().filename();
      bool library = name.find(".so") != std::string::npos ||
                     (name.size() > 2 && name.compare(name.size() - 2, 2, ".a") == 0);
      // is_regular_file follows links, so the symlink test is what keeps a library and a link to
      // it from both going in.
      if (library && entry.is_regular_file() && !entry.is_symlink()) paths.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order; sorting makes the same files give the same bytes.
  std::sort(paths.begin(), paths.end());
  Bytes input;
  file_count = 0;
  for (const fs::path& path : paths) {
    Bytes bytes = read_file(path, "library");
    if (!is_mips_code(bytes)) continue;
    // The input never grows beyond `limit`, so this cannot wrap. With a limit of 100 and 90 bytes
    // held, a 30-byte file adds 10 and still counts.
    size_t room = limit - input.size();
    input.insert(input.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
    ++file_count;
    if (input.size() == limit) break;
  }
  return input;
}

}  // namespace kastrel::image
