#include "handlers/auth.h"

#include <algorithm>
#include <chrono>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "http/envelope.h"
#include "http/origin.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::auth {
namespace {

constexpr std::string_view kDefaultCookie = "quorvik_openwrt_sid";
constexpr std::string_view kDefaultBridge = "/cgi-bin/luci/admin/services/quorvik_auth/auth";
constexpr std::string_view kReturnCookie = "quorvik_openwrt_return";

// The resolved OpenWrt settings used per request.
struct ResolvedOpenWrtAuth {
  std::string cookieName;
  std::string bridgePath;
  std::string bridgeOrigin;
  bool skipCookieValidation = false;
  std::shared_ptr<OpenWrtSessionValidator> validator;
  std::shared_ptr<log::Logger> logger;  // null: the process logger
  // State shared by the requests (thread-safe): the cached checks in front
  // of the validator, the addresses held back, the denial line limit.
  std::shared_ptr<SessionCheck> check;
  std::shared_ptr<ClientBackoff> backoff;
  std::shared_ptr<LineLimiter> denials;
};

// Whether a user with read rights may make the request: GET and HEAD,
// never a WebSocket handshake (the terminal).
bool isReadOnlyRequest(const http::Request& r);
std::optional<ResolvedOpenWrtAuth> newOpenWrtAuthFromOptions(const std::optional<OpenWrtAuthOptions>& opts);
// Whether the bridge address must be absolute: an origin is configured, the
// bridge is a URL, or the manager is reached on its own port.
bool shouldUseAbsoluteOpenWrtBridge(const http::Request& r, std::string_view bridge_path,
                                    std::string_view bridge_origin);
std::string openWrtBridgeOrigin(const http::Request& r, std::string_view bridge_origin);
std::string absoluteRequestURI(const http::Request& r, std::string_view uri);
// The bridge address with the way back ("return").
std::string loginURL(const http::Request& r, const ResolvedOpenWrtAuth& a, std::string_view base);

// The base path without its trailing slashes; "" for "/".
std::string_view BasePrefix(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Whether the path lies under the base path (the prefix itself included).
bool PathInBase(std::string_view path, std::string_view base) {
  std::string_view prefix = BasePrefix(base);
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  return prefix.empty() ? rest.starts_with("/") : rest.empty() || rest.starts_with("/");
}

// The base path with one trailing slash: where a refused API call returns.
std::string BaseHome(std::string_view base) { return std::string(BasePrefix(base)) + "/"; }

bool IsAPIPath(std::string_view path) { return path == "/api" || str::Contains(path, "/api/"); }

bool IsWebSocketUpgrade(const http::Request& r) {
  return str::EqualFold(str::TrimSpace(r.Header("Upgrade")), "websocket");
}

// Writes a denial line, within the rate limit; what the limit dropped is
// reported before the next line that passes.
void LogDenial(const http::Exchange& x, const ResolvedOpenWrtAuth& a, const char* reason) {
  uint64_t dropped = 0;
  if (a.denials && !a.denials->Allow(std::chrono::steady_clock::now(), dropped)) return;
  log::Logger& logger = a.logger ? *a.logger : log::Default();
  if (dropped > 0) logger.Printf("openwrt auth: %llu more denials suppressed", static_cast<unsigned long long>(dropped));
  logger.Printf("openwrt auth denied method=%s path=%s remote=%s reason=%s", x.req.method.c_str(),
                x.req.path.c_str(), x.req.remote_addr.c_str(), reason);
}

void Deny(http::Exchange& x, const ResolvedOpenWrtAuth& a, std::string_view base, const char* reason) {
  LogDenial(x, a, reason);
  std::string login = loginURL(x.req, a, base);
  if (isBrowserNavigation(x.req)) {
    // LuCI drops the query of the bridge address when it asks for the
    // login, so the return address also travels in a cookie the bridge can
    // read. Only a navigation writes it: a refused script, style or API
    // call of the same page must not replace the page the user asked for.
    std::string ret = authReturnURI(x.req, base);
    if (shouldUseAbsoluteOpenWrtBridge(x.req, a.bridgePath, a.bridgeOrigin)) ret = absoluteRequestURI(x.req, ret);
    x.SetCookie(kReturnCookie, url::QueryEscape(ret), 300, returnCookiePath(a.bridgePath), true);
    x.Redirect(302, login);
  } else {
    x.res.SetHeader("Location", login);
    x.res.WriteHeader(401);
  }
  x.Abort();
}

// A refusal with an envelope: 403 for rights, 429 and 503 with Retry-After.
void Refuse(http::Exchange& x, const ResolvedOpenWrtAuth& a, const char* reason, int status, std::string_view message,
            std::chrono::milliseconds retry_after = {}) {
  LogDenial(x, a, reason);
  if (retry_after.count() > 0) {
    x.res.SetHeader("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(retry_after).count()));
  }
  api::ErrorMessage(x, status, message);
  x.Abort();
}

const char* RightsName(SessionRights r) { return r == SessionRights::Write ? "write" : "read"; }

}  // namespace

namespace {
std::optional<ResolvedOpenWrtAuth> newOpenWrtAuthFromOptions(const std::optional<OpenWrtAuthOptions>& opts) {
  if (!opts || !opts->Enabled) return std::nullopt;
  ResolvedOpenWrtAuth a;
  a.cookieName = str::FirstNonEmpty({opts->CookieName, kDefaultCookie});
  a.bridgePath = str::FirstNonEmpty({opts->BridgePath, kDefaultBridge});
  a.bridgeOrigin = str::TrimSpace(opts->BridgeOrigin);
  a.validator = opts->Validator ? opts->Validator
                                : std::make_shared<UbusSessionValidator>(
                                      str::FirstNonEmpty({opts->UbusBinary, "ubus"}),
                                      str::FirstNonEmpty({opts->AclGroup, kDefaultAclGroup}), opts->UbusTimeout);
  a.logger = opts->Logger;
  a.skipCookieValidation = opts->SkipCookieValidation;
  a.check = std::make_shared<SessionCheck>(a.validator, opts->Cache);
  a.backoff = std::make_shared<ClientBackoff>(opts->Backoff);
  a.denials = std::make_shared<LineLimiter>();
  return a;
}
}  // namespace

http::HandlerFunc Middleware(const Config& cfg) {
  std::string mode = str::ToLower(str::TrimSpace(cfg.Mode));
  if (mode.empty()) mode = "disabled";
  auto resolved = newOpenWrtAuthFromOptions(cfg.OpenWrt);
  std::string base = cfg.BasePath;
  return [mode, resolved, base](http::Exchange& x) {
    if (!PathInBase(x.req.path, base)) return;
    if (mode == "disabled") {
      x.req.rights = "full";
      return;
    }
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
    const ResolvedOpenWrtAuth& a = *resolved;
    if (a.skipCookieValidation) {
      x.req.rights = "full";
      return;
    }
    auto cookie = x.req.Cookie(a.cookieName);
    if (!cookie) return Deny(x, a, base, "missing_cookie");
    std::string sid = str::TrimSpace(*cookie);
    if (sid.empty()) return Deny(x, a, base, "empty_cookie");
    // An address whose sessions keep being refused waits, unless it brings
    // a session confirmed lately (a user behind the same address).
    std::string client = url::SplitHostPort(x.req.remote_addr).first;
    auto wait = a.backoff->Wait(client, std::chrono::steady_clock::now());
    if (wait.count() > 0 && !a.check->Known(sid)) {
      return Refuse(x, a, "backoff", 429, "too many refused sessions", wait);
    }
    auto outcome = a.check->Check(x.req.ctx, sid);
    if (outcome.busy) return Refuse(x, a, "busy", 503, "session check busy", std::chrono::seconds(1));
    switch (outcome.rights) {
      case SessionRights::NoLogin:
        a.backoff->Failed(client, std::chrono::steady_clock::now());
        return Deny(x, a, base, "invalid_session");
      case SessionRights::NoRights:
        return Refuse(x, a, "insufficient_rights", 403, "insufficient rights");
      case SessionRights::Read:
        if (!isReadOnlyRequest(x.req)) return Refuse(x, a, "insufficient_rights", 403, "insufficient rights");
        break;
      case SessionRights::Write:
        break;
    }
    x.req.rights = RightsName(outcome.rights);
  };
}

void GetSession(http::Exchange& x, std::string_view lang) {
  boost::json::object o;
  o["rights"] = x.req.rights.empty() ? "full" : x.req.rights;
  if (!lang.empty()) o["lang"] = lang;
  api::Success(x, std::move(o));
}

namespace {
bool isReadOnlyRequest(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && !r.HasHeader("Upgrade") && !r.path.ends_with("/exec/ws");
}
}  // namespace

std::string returnCookiePath(std::string_view bridge_path) {
  std::string_view path = bridge_path;
  if (isAbsoluteURL(bridge_path)) {
    auto u = boost::urls::parse_uri(bridge_path);
    path = u->encoded_path();
  }
  path = path.substr(0, path.find_first_of("?#"));
  bool plain = path.starts_with("/") && std::all_of(path.begin(), path.end(), [](char c) {
                 return c > 0x20 && c < 0x7f && c != ';' && c != ',';
               });
  return plain ? std::string(path) : "/";
}

std::string authReturnURI(const http::Request& r, std::string_view base) {
  if (IsAPIPath(r.path) || IsWebSocketUpgrade(r)) return BaseHome(base);
  std::string uri = r.raw_path.empty() ? r.path : r.raw_path;
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  // "/\\host" is refused like "//host": browsers read a backslash there as a
  // slash, which would send the user to another site after the login.
  if (uri.starts_with("/") && !uri.starts_with("//") && !uri.starts_with("/\\") && PathInBase(r.path, base))
    return uri;
  return BaseHome(base);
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

bool isAbsoluteURL(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  if (!u) return false;
  std::string scheme = str::ToLower(u->scheme());
  return (scheme == "http" || scheme == "https") && u->has_authority() && !u->encoded_host().empty();
}

namespace {
bool shouldUseAbsoluteOpenWrtBridge(const http::Request& r, std::string_view bridge_path,
                                    std::string_view bridge_origin) {
  if (!str::TrimSpace(bridge_origin).empty() || isAbsoluteURL(bridge_path)) return true;
  std::string port = url::SplitHostPort(r.Header("Host")).second;
  return !(port.empty() || port == "80" || port == "443");
}
}  // namespace

namespace {
std::string openWrtBridgeOrigin(const http::Request& r, std::string_view bridge_origin) {
  if (!bridge_origin.empty()) return std::string(bridge_origin);
  std::string host_header = r.Header("Host");
  std::string host = url::SplitHostPort(host_header).first;
  if (host.empty()) host = host_header;
  // An IPv6 literal keeps its brackets in a URL.
  else if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return requestScheme(r) + "://" + host;
}
}  // namespace

namespace {
std::string absoluteRequestURI(const http::Request& r, std::string_view uri) {
  std::string host = r.Header("Host");
  if (host.empty()) return std::string(uri);
  return requestScheme(r) + "://" + host + std::string(uri);
}
}  // namespace

namespace {
std::string loginURL(const http::Request& r, const ResolvedOpenWrtAuth& a, std::string_view base) {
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
}  // namespace

}  // namespace bk::auth
