// Where a request says it comes from and which host it names: the one
// same-origin rule (cross-site writes and WebSocket handshakes) and the
// allowed names of the Host header (against DNS rebinding).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::http {

// The "host[:port]" of an Origin value such as "https://router:8192";
// nothing when the value is not a URL with a plain (not percent-encoded),
// non-empty host.
std::optional<std::string> OriginAuthority(std::string_view origin);

// An Origin value taken apart: scheme ("http" or "https") and host in
// lower case, the port in decimal (the scheme's default when absent).
struct OriginParts {
  std::string scheme;
  std::string host;  // an IPv6 host keeps its brackets
  std::string port;
};

// Nothing unless the value is exactly "scheme://host[:port]" with scheme
// http or https: no user, path, query or fragment, no percent-encoded host, a port from 1 to 65535.
std::optional<OriginParts> ParseOrigin(std::string_view origin);

// "https" or "http": how the client reached this server. A valid
// X-Forwarded-Proto (of a proxy in front) wins over the connection.
std::string RequestScheme(const Request& req);

// True when the request has no Origin header, or its Origin names exactly
// the request's scheme, the host of the Host header (ASCII case ignored)
// and its port (the scheme's default when the Host header has none).
bool SameOrigin(const Request& req);

// True when the request shows signs of a browser: an Origin, a Cookie or a
// Sec-Fetch-Site header. Scripts and curl send none of them.
bool FromBrowser(const Request& req);

// The header the front end sends with every state-changing request. A page
// of another site cannot add it without a CORS preflight, which this server
// never grants.
inline constexpr std::string_view kRequestedWithHeader = "X-Requested-With";

// The names a request's Host header may carry.
class HostAllowList {
 public:
  // IP literals, "localhost", the machine's host name and that name with
  // ".lan" and ".local", plus the comma-separated names of `extra`; "*"
  // among them allows every host.
  static HostAllowList Make(std::string_view extra, std::string_view hostname);
  // host: the Host header, with or without port. An empty one is refused.
  bool Allowed(std::string_view host) const;
  bool AllowsAll() const { return any_; }

 private:
  std::vector<std::string> names_;  // lower case
  bool any_ = false;
};

// The variable whose names HostAllowList::Make adds.
inline constexpr std::string_view kAllowedHostsVariable = "BERTH_KEEPER_ALLOWED_HOSTS";

// Refuses a request whose Host header is not on the list: 403
// {"code":403,"message":"host not allowed"} and a log line that names the
// variable to set.
HandlerFunc HostCheck(std::shared_ptr<const HostAllowList> allowed);

// Refuses state-changing requests sent by another site's page: a POST,
// PUT, PATCH or DELETE that fails SameOrigin or says
// "Sec-Fetch-Site: cross-site" gets 403
// {"code":403,"message":"cross-origin request refused"}; one that comes
// from a browser (FromBrowser) without a non-empty X-Requested-With header
// gets 403 {"code":403,"message":"the X-Requested-With header is required"}.
HandlerFunc CrossOriginGuard();

}  // namespace bk::http
