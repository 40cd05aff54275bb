// The HTTP/1.1 server: one thread per connection, blocking I/O, keep-alive.
//
// Limits that no client can get around, authenticated or not:
// - at most `max_connections` connections at once, and at most
//   `max_connections_per_client` of one client address; more are answered
//   503 and closed at once;
// - a request head must arrive within `head_timeout`, and a body at no less
//   than `min_body_rate` bytes a second after the same grace time;
// - a kept-alive connection waits at most `idle_timeout` for its next
//   request once a request on it passed the authentication
//   (Request::rights), else `unauthenticated_idle_timeout`; an answer 401,
//   403 or 429 closes the connection; a write that moves nothing for two minutes fails (a client
//   that stops reading cannot hold its connection);
// - header and body sizes (431 and 413).
// The body is read only when the handler chain asks for it (after the
// authentication check), so a refused request costs no body memory. Once a
// handler runs, its connection has no time limit of the server's: event
// streams and terminals stay open as long as their own rules allow.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/layer.h"
#include "http/router.h"
#include "http/tls_tunnel.h"

namespace bk::http {

struct ServerLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 16u << 20;  // larger bodies: 413 in the envelope
  int max_connections = 256;
  int max_connections_per_client = 32;
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds idle_timeout{180'000};
  std::chrono::milliseconds unauthenticated_idle_timeout{15'000};
  size_t min_body_rate = 16 * 1024;  // bytes per second, after head_timeout
};

// A bound listener. Listen on "host:port" (an empty host: every address;
// port 0: any free port), then Serve until the listener fails. With a TLS
// context it speaks HTTPS, and answers plain HTTP on the same port with a
// 308 redirect to HTTPS.
class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(const std::string& addr, ServerLimits limits = {},
                                                std::shared_ptr<const TLSContext> tls = nullptr);
  ~Server();
  int Port() const;
  // Accepts connections until the listener fails; returns that error. Each
  // connection gets a thread of its own, which shares the server's state
  // (limits, counters) so that it may outlive the Server. The router is
  // used by those threads for as long as they run: it must outlive every
  // connection (the app's lives as long as the process).
  Status Serve(Router& router);

 private:
  Server();
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

// Listen and Serve in one call.
Status ListenAndServe(const std::string& addr, Router& router, ServerLimits limits = {},
                      std::shared_ptr<const TLSContext> tls = nullptr);

}  // namespace bk::http
