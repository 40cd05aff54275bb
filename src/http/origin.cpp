/*
 * Decides where a request came from and which host names the server answers to. ParseOrigin
 * reduces an Origin header to scheme, lower-case host and port; SameOrigin compares these with the
 * scheme from RequestScheme and the Host header. HostCheck refuses any request whose Host is
 * missing from a HostAllowList built from the machine name and an extra list. CrossOriginGuard
 * refuses state-changing methods that come from another origin, or from a browser without the
 * requested-with header.
 */
#include "http/origin.h"

#include <arpa/inet.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "http/envelope.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::http {
namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // The buffer is sized for an IPv6 address, the larger of the two forms tried.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

std::optional<std::string> OriginAuthority(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string_view host = u->encoded_host();
  // A host containing a percent sign, encoded or carrying a zone, is refused outright.
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  return std::string(u->encoded_host_and_port());
}

std::optional<OriginParts> ParseOrigin(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority() || u->has_userinfo() || u->has_query() || u->has_fragment()) return std::nullopt;
  if (!u->encoded_path().empty()) return std::nullopt;
  std::string scheme = str::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view host = u->encoded_host();
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  if (u->has_port() && u->port().empty()) return std::nullopt;
  std::string port = u->has_port() ? std::string(u->port()) : DefaultPort(scheme);
  // Both ParseOrigin and SameOrigin parse their port and print it again the same way, so only the
  // numbers are compared; a zero port is refused.
  auto n = str::ParseUint(port, 16);
  if (!n || *n == 0) return std::nullopt;
  return OriginParts{scheme, str::ToLower(host), std::to_string(*n)};
}

std::string RequestScheme(const Request& req) {
  // A proxy in front may say how the browser reached it; a page of another
  // site cannot add this header to its requests without being asked first.
  std::string proto = str::ToLower(str::TrimSpace(req.Header("X-Forwarded-Proto")));
  // Any other value is ignored, and the scheme falls back to whether this connection itself uses
  // TLS.
  if (proto == "http" || proto == "https") return proto;
  return req.tls ? "https" : "http";
}

bool SameOrigin(const Request& req) {
  // A request without Origin counts as same origin; CrossOriginGuard's other checks still apply to
  // it.
  if (!req.HasHeader("Origin")) return true;
  auto origin = ParseOrigin(req.Header("Origin"));
  if (!origin) return false;
  std::string scheme = RequestScheme(req);
  const std::string& host_header = req.Header("Host");
  // The Host header: a host and an optional port, nothing else.
  if (host_header.empty() || host_header.find_first_of("/@?#\\ ") != std::string::npos) return false;
  auto [host, port] = url::SplitHostPort(host_header);
  if (host.empty()) return false;
  // A Host without a port takes its scheme's default, but "host:" with an empty port is refused.
  if (port.empty()) {
    if (host_header.ends_with(":")) return false;
    port = DefaultPort(scheme);
  }
  auto n = str::ParseUint(port, 16);
  if (!n) return false;
  std::string want_host = str::ToLower(host);
  if (want_host.find(':') != std::string::npos) want_host = "[" + want_host + "]";
  return origin->scheme == scheme && origin->host == want_host && origin->port == std::to_string(*n);
}

bool FromBrowser(const Request& req) {
  // Any one of these headers marks a browser; a client that sends none is not asked for the
  // requested-with header.
  return req.HasHeader("Origin") || req.HasHeader("Cookie") || req.HasHeader("Sec-Fetch-Site");
}

HostAllowList HostAllowList::Make(std::string_view extra, std::string_view hostname) {
  HostAllowList list;
  // localhost is always allowed, and a machine name also allows its .lan and .local forms.
  list.names_.push_back("localhost");
  std::string name = str::ToLower(str::TrimSpace(hostname));
  if (!name.empty()) {
    list.names_.push_back(name);
    list.names_.push_back(name + ".lan");
    list.names_.push_back(name + ".local");
  }
  for (const auto& item : str::Split(extra, ",")) {
    std::string n = str::ToLower(str::TrimSpace(item));
    // A "*" entry allows every host, and ports on the other entries are dropped, so the list
    // matches names only.
    if (n == "*") list.any_ = true;
    else if (!n.empty()) list.names_.push_back(url::SplitHostPort(n).first);
  }
  return list;
}

bool HostAllowList::Allowed(std::string_view host_header) const {
  if (any_) return true;
  std::string host = str::ToLower(url::SplitHostPort(host_header).first);
  if (host.empty()) return false;
  // Any IPv4 or IPv6 address literal is allowed without being listed.
  if (IsIPLiteral(host)) return true;
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

HandlerFunc HostCheck(std::shared_ptr<const HostAllowList> allowed) {
  return [allowed](Exchange& x) {
    // An allowed host lets the chain go on; a refused one gets a 403 and the chain is aborted.
    if (allowed->Allowed(x.req.Header("Host"))) return;
    log::Printf("request refused: host not allowed host=%s remote=%s (add the name to %s to allow it)",
                str::Quote(x.req.Header("Host")).c_str(), x.req.remote_addr.c_str(),
                std::string(kAllowedHostsVariable).c_str());
    api::ErrorMessage(x, 403, "host not allowed");
    x.Abort();
  };
}

HandlerFunc CrossOriginGuard() {
  return [](Exchange& x) {
    const std::string& m = x.req.method;
    // Only methods that change state are checked; every other method passes.
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return;
    const char* refusal = nullptr;
    // Either an Origin that does not match or the browser's own cross-site marking refuses the
    // request.
    if (!SameOrigin(x.req) || str::EqualFold(str::TrimSpace(x.req.Header("Sec-Fetch-Site")), "cross-site")) {
      refusal = "cross-origin request refused";
    } else if (FromBrowser(x.req) && str::TrimSpace(x.req.Header(kRequestedWithHeader)).empty()) {
      refusal = "the X-Requested-With header is required";
    }
    if (!refusal) return;
    api::ErrorMessage(x, 403, refusal);
    x.Abort();
  };
}

}  // namespace bk::http
