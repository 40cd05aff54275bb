// The HTTP/1.1 server: one thread per connection, blocking I/O, keep-alive.
// Connections have no read, write or idle time limits (event streams and
// terminals stay open as long as their own rules allow), but requests have
// limits on header and body size.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/http/router.h"

namespace bk::http {

struct ServerLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 16u << 20;  // larger bodies: 413 in the envelope
};

// A bound listener. Listen on "host:port" (an empty host: every address;
// port 0: any free port), then Serve until the listener fails.
class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(const std::string& addr, ServerLimits limits = {});
  ~Server();
  int Port() const;
  // Accepts connections until the listener fails; returns that error. Each
  // connection gets a thread of its own.
  Status Serve(Router& router);

 private:
  Server();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one call.
Status ListenAndServe(const std::string& addr, Router& router, ServerLimits limits = {});

}  // namespace bk::http
