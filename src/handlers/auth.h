// Authentication in front of every route under the base path. By default
// every request passes; in the OpenWrt modes a request passes when it
// carries a cookie holding a LuCI session id that the router's ubus session
// service confirms, and is otherwise sent to LuCI's bridge login page. The
// session's rights on the LuCI package's ACL group decide what it may do:
// "write" everything, "read" only GET and HEAD (no terminal). Answers are
// cached for a few seconds, a client address whose sessions keep being
// refused is held back (429), and the denial lines are rate-limited.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/layer.h"
#include "http/exchange.h"
#include "base/log.h"
#include "services/auth/client_backoff.h"
#include "services/auth/denial_log.h"
#include "services/auth/session.h"
#include "services/auth/session_check.h"

namespace bk::auth {

struct OpenWrtAuthOptions {
  bool Enabled = false;
  std::string CookieName;    // default "quorvik_openwrt_sid"
  std::string BridgePath;    // default "/cgi-bin/luci/admin/services/quorvik_auth/auth"
  std::string BridgeOrigin;  // scheme, host and optional port of the LuCI host
  std::string UbusBinary;    // default "ubus"
  std::string AclGroup;      // default "luci-app-berth-keeper"
  std::chrono::milliseconds UbusTimeout = kDefaultUbusTimeout;  // for the default validator
  SessionCheckLimits Cache;  // caching and concurrency of the session checks
  BackoffLimits Backoff;     // holding back addresses whose sessions are refused
  std::shared_ptr<OpenWrtSessionValidator> Validator;  // default: the ubus validator
  std::shared_ptr<log::Logger> Logger;                 // default: the process logger
  bool SkipCookieValidation = false;
};

struct Config {
  std::string Mode;  // trimmed and lower-cased; empty means "disabled"
  std::string BasePath;  // normalised: "/" or "/.../"
  std::optional<OpenWrtAuthOptions> OpenWrt;
};

http::HandlerFunc Middleware(const Config& cfg);
// GET <base>/api/session: {"rights":"full"|"write"|"read"}, what the caller
// may do ("full": no authentication), so that the front end can hide the
// actions a read-only user may not take; with "lang" when the host's own
// interface has a language (`lang` not empty), which the front end takes
// when the user chose none.
void GetSession(http::Exchange& x, std::string_view lang = {});
// The Path of the return cookie: the path of the bridge address (its query
// left out); "/" when that is not a plain path.
std::string returnCookiePath(std::string_view bridge_path);

// Parsers of the session check, exposed for tests: where a login returns
// to, which requests are page loads, the scheme a browser used.
// base is the normalised base path.
std::string authReturnURI(const http::Request& r, std::string_view base);
bool isBrowserNavigation(const http::Request& r);
std::string requestScheme(const http::Request& r);
bool isAbsoluteURL(std::string_view s);

}  // namespace bk::auth
