// The HTTP/1.1 server: one thread per connection, blocking I/O, keep-alive.
// Connections have no read, write or idle time limits (event streams and
// terminals stay open as long as their own rules allow), but requests have
// limits on header and body size.
#pragma once

#include <string>

#include "common/error.h"
#include "common/http/router.h"

namespace bk::http {

struct ServerLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 16u << 20;  // larger bodies: 413 in the envelope
};

// Serves on addr ("host:port"; an empty host listens on every address)
// until the listener fails; returns that error.
Status ListenAndServe(const std::string& addr, Router& router, ServerLimits limits = {});

}  // namespace bk::http
