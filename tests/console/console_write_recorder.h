// Every call of console_write made in this test program, seen through the
// linker's --wrap=console_write: the console objects stay exactly as built.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kastrel::test {

struct WriteCall {
  uint32_t context;
  const char* buf;
  int32_t len;
  std::string bytes;  // the buffer's contents at the call, empty for len < 1
};

std::vector<WriteCall>& console_write_calls();

}  // namespace kastrel::test
