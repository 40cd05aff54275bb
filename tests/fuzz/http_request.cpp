// The request head and target as the server reads them from a connection:
// request line, header fields, the target's canonical form, the headers the
// handlers read (cookies, query, origin) and the bodies of pipelined
// requests.
// fuzz-libs: bk_http
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bk::fuzz::ServeBytes(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  return 0;
}
