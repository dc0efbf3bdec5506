/*
 * Keeps one process-wide log of console_write calls: the wrapper copies each call's bytes before
 * forwarding it, so later reuse of the caller's buffer cannot change the record.
 */
#include "tests/console/console_write_recorder.h"

namespace kastrel::test {

std::vector<WriteCall>& console_write_calls() {
  static std::vector<WriteCall> calls;
  return calls;
}

}  // namespace kastrel::test

extern "C" void __real_console_write(uint32_t context, const char* buf, int32_t len);

extern "C" void __wrap_console_write(uint32_t context, const char* buf, int32_t len) {
  kastrel::test::console_write_calls().push_back(
      {context, buf, len, len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string()});
  __real_console_write(context, buf, len);
}
