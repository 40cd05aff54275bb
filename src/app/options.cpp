/*
 * Reads the process options from BERTH_KEEPER_* variables, with a second name as fallback for some
 * of them, then passes the record through Normalized. Options built by hand go through the same
 * Normalized, so the address, base path and static root get their defaults the same way in both
 * cases. OpenWrt authentication options are built only for the two OpenWrt mode names.
 * frameAncestors turns those options into the one origin that may frame the pages.
 */
#include "app/options.h"

#include <cstdlib>

#include "http/origin.h"
#include "base/env.h"
#include "base/strings.h"

namespace bk::berthkeeper {
namespace {

// First non-blank of the variable and its QUORVIK_ fallback.
std::string EnvWithFallback(const char* name, const char* fallback) {
  return str::FirstNonEmpty({Env(name), Env(fallback)});
}

}  // namespace

std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode) {
  std::string m = str::ToLower(str::TrimSpace(mode));
  // The mode is trimmed and lowered first, so " OpenWrt " matches. Any other mode gives nullopt,
  // and the record then has no OpenWrt options.
  if (m != "openwrt_luci" && m != "openwrt") return std::nullopt;
  auth::OpenWrtAuthOptions o;
  o.Enabled = true;
  o.CookieName = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_COOKIE", "QUORVIK_OPENWRT_AUTH_COOKIE");
  o.BridgePath = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_BRIDGE", "QUORVIK_OPENWRT_AUTH_BRIDGE");
  o.BridgeOrigin =
      EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN", "QUORVIK_OPENWRT_AUTH_BRIDGE_ORIGIN");
  o.UbusBinary = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_UBUS", "QUORVIK_OPENWRT_AUTH_UBUS");
  // Unlike the fields above, the ACL group has no fallback name.
  o.AclGroup = str::TrimSpace(Env("BERTH_KEEPER_OPENWRT_AUTH_ACL_GROUP"));
  return o;
}

FrameAncestors frameAncestors(const std::optional<auth::OpenWrtAuthOptions>& openwrt) {
  FrameAncestors f;
  if (!openwrt || !openwrt->Enabled) return f;
  std::string origin = str::TrimSpace(openwrt->BridgeOrigin);
  std::string bridge = str::TrimSpace(openwrt->BridgePath);
  if (origin.empty() && (bridge.starts_with("http://") || bridge.starts_with("https://"))) {
    auto end = bridge.find('/', bridge.find("//") + 2);
    origin = bridge.substr(0, end);
  }
  // With neither an origin nor an absolute bridge URL, framing is allowed from the host the
  // request names.
  if (origin.empty()) {
    f.same_host = true;
    return f;
  }
  // Trailing slashes are dropped before parsing. An origin that does not parse leaves f empty, so
  // no page may frame this one.
  if (auto o = http::ParseOrigin(str::TrimRight(origin, "/"))) {
    bool default_port = o->port == (o->scheme == "https" ? "443" : "80");
    f.origin = o->scheme + "://" + o->host + (default_port ? "" : ":" + o->port);
  }
  return f;
}

Options OptionsFromEnv() {
  Options o;
  o.AuthMode = EnvWithFallback("BERTH_KEEPER_AUTH_MODE", "QUORVIK_AUTH_PROVIDER");
  o.OpenWrtAuth = openWrtAuthFromEnv(o.AuthMode);
  o.Addr = Env("BERTH_KEEPER_ADDR");
  o.BasePath = Env("BERTH_KEEPER_BASE_PATH");
  o.StaticRoot = Env("BERTH_KEEPER_STATIC_ROOT");
  o.DataDir = Env("BERTH_KEEPER_DATA_DIR");
  o.Platform = str::TrimSpace(Env("BERTH_KEEPER_PLATFORM"));
  o.AllowedHosts = str::TrimSpace(Env(http::kAllowedHostsVariable));
  // A missing or unparsable value becomes 0, and Run then leaves the server's default limit in
  // place.
  o.MaxConnections = static_cast<int>(
      str::ParseUint(str::TrimSpace(Env("BERTH_KEEPER_MAX_CONNECTIONS")), 31).value_or(0));
  o.MaxConnectionsPerClient = static_cast<int>(
      str::ParseUint(str::TrimSpace(Env("BERTH_KEEPER_MAX_CONNECTIONS_PER_CLIENT")), 31).value_or(0));
  o.AuditFailClosed = envFlag(Env("BERTH_KEEPER_AUDIT_FAIL_CLOSED"));
  o.TLSCert = str::TrimSpace(Env("BERTH_KEEPER_TLS_CERT"));
  o.TLSKey = str::TrimSpace(Env("BERTH_KEEPER_TLS_KEY"));
  o.HSTSMaxAge = static_cast<long>(str::ParseUint(str::TrimSpace(Env("BERTH_KEEPER_HSTS_MAX_AGE")), 31).value_or(0));
  return Normalized(std::move(o));
}

Options Normalized(Options o) {
  o.Addr = str::FirstNonEmpty({o.Addr, kDefaultAddr});
  // The default base path also goes through NormalizeBasePath.
  o.BasePath = NormalizeBasePath(str::FirstNonEmpty({o.BasePath, kDefaultBasePath}));
  o.StaticRoot = str::FirstNonEmpty({o.StaticRoot, kDefaultStaticRoot});
  o.DataDir = str::TrimSpace(o.DataDir);
  return o;
}

std::string NormalizeBasePath(std::string_view p) {
  std::string s = str::TrimSpace(p);
  if (s.empty() || s == "/") return "/";
  // For example, "app" becomes "/app/" and "/app" becomes "/app/".
  if (s.front() != '/') s.insert(s.begin(), '/');
  if (s.back() != '/') s.push_back('/');
  return s;
}

bool envFlag(std::string_view value) {
  std::string v = str::ToLower(str::TrimSpace(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace bk::berthkeeper
