/*
 * Provides two request checks used as router middleware: a Host allow list, and a same-origin
 * guard for state-changing methods. The allow list starts with "localhost", adds the machine's
 * hostname with ".lan" and ".local" variants, then a comma-separated list of extra names; IP
 * literals always pass. A failed check answers 403 with a JSON body and aborts the exchange.
 */
#include "common/http/origin.h"

#include <arpa/inet.h>

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "common/url.h"

namespace bk::http {
namespace {

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> OriginAuthority(std::string_view origin) {
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string_view host = u->encoded_host();
  if (host.empty() || host.find('%') != std::string_view::npos) return std::nullopt;
  return std::string(u->encoded_host_and_port());
}

bool SameOrigin(const Request& req) {
  // A request without an Origin header passes.
  if (!req.HasHeader("Origin")) return true;
  auto authority = OriginAuthority(req.Header("Origin"));
  return authority && str::EqualFold(*authority, req.Header("Host"));
}

HostAllowList HostAllowList::Make(std::string_view extra, std::string_view hostname) {
  HostAllowList list;
  list.names_.push_back("localhost");
  std::string name = str::ToLower(str::TrimSpace(hostname));
  if (!name.empty()) {
    list.names_.push_back(name);
    list.names_.push_back(name + ".lan");
    list.names_.push_back(name + ".local");
  }
  for (const auto& item : str::Split(extra, ",")) {
    std::string n = str::ToLower(str::TrimSpace(item));
    // "*" allows every host. Other entries are lower-cased and stripped of any port, so
    // "Box.lan:8192" allows "box.lan".
    if (n == "*") list.any_ = true;
    else if (!n.empty()) list.names_.push_back(url::SplitHostPort(n).first);
  }
  return list;
}

bool HostAllowList::Allowed(std::string_view host_header) const {
  if (any_) return true;
  std::string host = str::ToLower(url::SplitHostPort(host_header).first);
  // An empty or missing Host header is refused.
  if (host.empty()) return false;
  // Any IPv4 or IPv6 literal passes without a list entry.
  if (IsIPLiteral(host)) return true;
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

HandlerFunc HostCheck(std::shared_ptr<const HostAllowList> allowed) {
  return [allowed](Exchange& x) {
    if (allowed->Allowed(x.req.Header("Host"))) return;
    log::Printf("request refused: host not allowed host=%s remote=%s (add the name to %s to allow it)",
                str::Quote(x.req.Header("Host")).c_str(), x.req.remote_addr.c_str(),
                std::string(kAllowedHostsVariable).c_str());
    x.JSON(403, boost::json::object{{"code", 403}, {"message", "host not allowed"}});
    x.Abort();
  };
}

HandlerFunc CrossOriginGuard() {
  return [](Exchange& x) {
    const std::string& m = x.req.method;
    // Only these four methods are checked; GET, HEAD, OPTIONS and any other method pass.
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return;
    if (SameOrigin(x.req)) return;
    x.JSON(403, boost::json::object{{"code", 403}, {"message", "cross-origin request refused"}});
    x.Abort();
  };
}

}  // namespace bk::http
