// A small outbound HTTP/1.1 client for talking to web services (registry
// search, the accelerator's admin API): one request per connection, http or
// https (the peer's chain checked against the system's trusted roots, SNI
// sent, the host name checked), bounded by a time limit per request and by
// the caller's context. The answer's body is read up to a limit the caller
// gives. Redirects are answers like any other; none is followed.
//
//   net::HTTPClient client({.timeout = std::chrono::seconds(8)});
//   auto res = client.Do(ctx, {.url = "https://example.org/v2/x"}, 2u << 20);
//   if (res && res->status == 200) ... res->body ...
//
// Requests to other hosts than loopback ones can go through an HTTP proxy
// (ProxyConfig, usually read from HTTP_PROXY, HTTPS_PROXY and NO_PROXY):
// plain http as an absolute-form request to the proxy, https through a
// CONNECT tunnel with TLS end to end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bk::net {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HTTPHeaders headers;
  std::optional<std::string> body;  // sent with its Content-Length when present
};

struct HTTPResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found": the code and the peer's reason phrase
  HTTPHeaders headers;
  std::string body;        // at most the caller's limit
  bool truncated = false;  // the peer sent more than the limit; the rest was not read

  // The first value of a header (case-insensitive name); "" when absent.
  std::string Header(std::string_view name) const;
};

// Which proxy a request goes through. Each proxy is a URL "http://host:port"
// (a bare "host:port" means http; user:password@ is sent as basic
// authorisation). no_proxy is a comma-separated list of host names (a name
// also covers its sub-domains; a leading "." or "*." is allowed), IP
// addresses, each with an optional ":port", or "*" for every host. Loopback
// hosts (localhost, 127.0.0.0/8, ::1) are always reached directly.
struct ProxyConfig {
  std::string http_proxy;   // for http:// URLs
  std::string https_proxy;  // for https:// URLs
  std::string no_proxy;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or their lower-case forms when
  // those are unset or empty.
  static ProxyConfig FromEnvironment();
  // The proxy URL for a request to host and port over scheme; "" for a
  // direct connection.
  std::string ProxyFor(std::string_view scheme, std::string_view host, uint16_t port) const;
};

struct HTTPClientOptions {
  std::chrono::milliseconds timeout{30000};  // the whole request: dial, send, answer, body
  std::string ca_file;  // roots trusted for https (PEM); empty: the system's store
  ProxyConfig proxy;    // no proxy unless given
};

// Something that sends one HTTP request and returns its answer: the seam
// through which services reach web services.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  // Sends req and reads its answer, the body up to body_limit bytes. A
  // failure to connect, send or receive is an error reading
  // `GET "URL": cause`; an answer with any status is a response.
  virtual Result<HTTPResponse> Do(const ContextPtr& ctx, const HTTPRequest& req,
                                  size_t body_limit) const = 0;
};

// The production HTTPDoer. Stateless between requests (no kept-alive
// connections), so one instance serves every thread.
class HTTPClient : public HTTPDoer {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {}) : opts_(std::move(opts)) {}
  // Ends with the context's error text when ctx ends first, and with
  // "timeout of N ms exceeded" when the client's own time limit passes.
  Result<HTTPResponse> Do(const ContextPtr& ctx, const HTTPRequest& req, size_t body_limit) const override;
  const HTTPClientOptions& options() const { return opts_; }

 private:
  HTTPClientOptions opts_;
};

}  // namespace bk::net
