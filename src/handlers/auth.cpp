#include "handlers/auth.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "common/api/response.h"
#include "common/http/origin.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/url.h"

namespace bk::auth {
namespace {

constexpr std::string_view kDefaultCookie = "quorvik_openwrt_sid";
constexpr std::string_view kDefaultBridge = "/cgi-bin/luci/admin/services/quorvik_auth/auth";
constexpr std::string_view kReturnCookie = "quorvik_openwrt_return";

using http::NormalizeBasePath;

bool IsAPIPath(std::string_view path) { return path == "/api" || str::Contains(path, "/api/"); }

bool IsWebSocketUpgrade(const http::Request& r) {
  return str::EqualFold(str::TrimSpace(r.Header("Upgrade")), "websocket");
}

void Deny(http::Exchange& x, const openWrtAuth& a, std::string_view base, const char* reason) {
  log::Logger& logger = a.logger ? *a.logger : log::Default();
  logger.Printf("openwrt auth denied method=%s path=%s remote=%s reason=%s", x.req.method.c_str(),
                x.req.path.c_str(), x.req.remote_addr.c_str(), reason);
  std::string login = loginURL(x.req, a, base);
  if (shouldUseAbsoluteOpenWrtBridge(x.req, a.bridgePath, a.bridgeOrigin)) {
    std::string ret = absoluteRequestURI(x.req, authReturnURI(x.req, base));
    x.SetCookie(kReturnCookie, url::QueryEscape(ret), 300, a.bridgePath, true);
  }
  if (isBrowserNavigation(x.req)) {
    x.Redirect(302, login);
  } else {
    x.res.SetHeader("Location", login);
    x.res.WriteHeader(401);
  }
  x.Abort();
}

}  // namespace

std::optional<openWrtAuth> newOpenWrtAuthFromOptions(const std::optional<OpenWrtAuthOptions>& opts) {
  if (!opts || !opts->Enabled) return std::nullopt;
  openWrtAuth a;
  a.cookieName = str::FirstNonEmpty({opts->CookieName, kDefaultCookie});
  a.bridgePath = str::FirstNonEmpty({opts->BridgePath, kDefaultBridge});
  a.bridgeOrigin = str::TrimSpace(opts->BridgeOrigin);
  a.validator = opts->Validator
                    ? opts->Validator
                    : std::make_shared<ubusSessionValidator>(str::FirstNonEmpty({opts->UbusBinary, "ubus"}));
  a.logger = opts->Logger;
  a.skipCookieValidation = opts->SkipCookieValidation;
  return a;
}

http::HandlerFunc Middleware(const Config& cfg) {
  std::string mode = str::ToLower(str::TrimSpace(cfg.Mode));
  if (mode.empty()) mode = "disabled";
  auto resolved = newOpenWrtAuthFromOptions(cfg.OpenWrt);
  std::string base = NormalizeBasePath(cfg.BasePath);
  return [mode, resolved, base](http::Exchange& x) {
    if (mode == "disabled" || !pathInBase(x.req.path, base)) return;
    if (mode != "openwrt_luci" && mode != "openwrt") {
      api::ErrorMessage(x, 401, "auth mode is not supported");
      x.Abort();
      return;
    }
    if (!resolved) {
      api::ErrorMessage(x, 401, "openwrt auth is not configured");
      x.Abort();
      return;
    }
    if (resolved->skipCookieValidation) return;
    auto cookie = x.req.Cookie(resolved->cookieName);
    if (!cookie) return Deny(x, *resolved, base, "missing_cookie");
    std::string sid = str::TrimSpace(*cookie);
    if (sid.empty()) return Deny(x, *resolved, base, "empty_cookie");
    if (!resolved->validator->ValidateOpenWrtSession(x.req.ctx, sid)) return Deny(x, *resolved, base, "invalid_session");
  };
}

bool pathInBase(std::string_view path, std::string_view base) {
  std::string b = NormalizeBasePath(base);
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (b.empty()) b = "/";
  if (b == "/") return !path.empty() && path.front() == '/';
  return path == b || path.starts_with(b + "/");
}

std::string basePathWithSlash(std::string_view base) {
  std::string b = NormalizeBasePath(base);
  if (b == "/") return b;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/";
}

std::string authReturnURI(const http::Request& r, std::string_view base) {
  if (IsAPIPath(r.path) || IsWebSocketUpgrade(r)) return basePathWithSlash(base);
  std::string uri = r.raw_path.empty() ? r.path : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  // "/\\host" is refused like "//host": browsers read a backslash there as a
  // slash, which would send the user to another site after the login.
  if (uri.starts_with("/") && !uri.starts_with("//") && !uri.starts_with("/\\") && pathInBase(r.path, base))
    return uri;
  return basePathWithSlash(base);
}

bool isBrowserNavigation(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (IsAPIPath(r.path) || IsWebSocketUpgrade(r)) return false;
  std::string mode = str::TrimSpace(r.Header("Sec-Fetch-Mode"));
  return mode.empty() || str::EqualFold(mode, "navigate");
}

std::string requestScheme(const http::Request& r) {
  std::string proto = str::TrimSpace(r.Header("X-Forwarded-Proto"));
  if (proto == "http" || proto == "https") return proto;
  return r.tls ? "https" : "http";
}

std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  return url::SplitHostPort(hostport);
}

bool isAbsoluteURL(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  if (!u) return false;
  std::string scheme = str::ToLower(u->scheme());
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->encoded_host().empty();
}

bool shouldUseAbsoluteOpenWrtBridge(const http::Request& r, std::string_view bridge_path,
                                    std::string_view bridge_origin) {
  if (!str::TrimSpace(bridge_origin).empty() || isAbsoluteURL(bridge_path)) return true;
  std::string port = splitHostPort(r.Header("Host")).second;
  return !(port.empty() || port == "80" || port == "443");
}

std::string openWrtBridgeOrigin(const http::Request& r, std::string_view bridge_origin) {
  if (!bridge_origin.empty()) return std::string(bridge_origin);
  std::string host_header = r.Header("Host");
  std::string host = splitHostPort(host_header).first;
  if (host.empty()) host = host_header;
  // An IPv6 literal keeps its brackets in a URL.
  else if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return requestScheme(r) + "://" + host;
}

std::string absoluteRequestURI(const http::Request& r, std::string_view uri) {
  std::string host = r.Header("Host");
  if (host.empty()) return std::string(uri);
  return requestScheme(r) + "://" + host + std::string(uri);
}

std::string loginURL(const http::Request& r, const openWrtAuth& a, std::string_view base) {
  std::string bridge = a.bridgePath;
  std::string ret = authReturnURI(r, base);
  if (shouldUseAbsoluteOpenWrtBridge(r, a.bridgePath, a.bridgeOrigin)) {
    if (!isAbsoluteURL(a.bridgePath)) {
      bridge = str::TrimRight(openWrtBridgeOrigin(r, a.bridgeOrigin), "/") + "/" + str::TrimLeft(a.bridgePath, "/");
    }
    ret = absoluteRequestURI(r, ret);
  }
  bridge += str::Contains(bridge, "?") ? "&" : "?";
  return bridge + "return=" + url::QueryEscape(ret);
}

}  // namespace bk::auth
