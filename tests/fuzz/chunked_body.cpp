// Chunked request bodies: chunk sizes, extensions, trailers and the last
// chunk, behind a fixed head so that every input reaches the body.
// fuzz-libs: bk_http
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string bytes = "POST /api/compose/projects HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  bk::fuzz::ServeBytes(bytes, data[0]);
  return 0;
}
