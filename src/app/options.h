// The options of the process, read once at start from the environment
// (BERTH_KEEPER_* with QUORVIK_* fallbacks for the authentication) and
// normalised there: everything else takes them as they are.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http/layer.h"
#include "handlers/auth.h"

namespace bk::berthkeeper {

struct Options {
  std::string Addr;          // listen address, host and port
  std::string BasePath;      // URL prefix of the front end and the API; normalised: "/" or "/.../"
  std::string StaticRoot;    // directory of the built front end, trimmed
  std::string DataDir;       // the manager's own data directory, trimmed; empty: none
  std::string Platform;      // platform adapter name; empty: detect
  std::string AuthMode;      // authentication mode name
  std::string AllowedHosts;  // extra names the Host header may carry; "*": any
  int MaxConnections = 0;    // connections served at once; 0: the server's default
  int MaxConnectionsPerClient = 0;  // connections of one client address at once; 0: the server's default
  bool AuditFailClosed = false;     // BERTH_KEEPER_AUDIT_FAIL_CLOSED: no terminal without its audit record
  std::optional<auth::OpenWrtAuthOptions> OpenWrtAuth;  // only for the OpenWrt modes
  std::string TLSCert;       // PEM certificate chain file; with TLSKey: serve HTTPS
  std::string TLSKey;        // PEM private key file
  long HSTSMaxAge = 0;       // Strict-Transport-Security max-age over HTTPS; 0: none
};

inline constexpr std::string_view kDefaultAddr = "0.0.0.0:8192";
inline constexpr std::string_view kDefaultBasePath = "/apps/berthkeeper/";
inline constexpr std::string_view kDefaultStaticRoot = "frontend/dist";

// The options of the environment, normalised.
Options OptionsFromEnv();

// The options with the defaults of the listen address, the base path and
// the static root applied, the base path normalised and the data directory
// trimmed; the other fields unchanged. Normalised options come back as they are.
Options Normalized(Options o);

// A URL prefix in its one canonical form: trimmed; "" or "/" gives "/";
// otherwise a leading and a trailing "/" are added when missing. No other
// cleaning (repeated slashes and dot segments stay).
std::string NormalizeBasePath(std::string_view p);

// A switch: "1", "true", "yes" or "on" (any case, trimmed) is on, all else off.
bool envFlag(std::string_view value);
// The OpenWrt options for the two OpenWrt modes, read from the environment.
std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode);

// Which other pages may embed this one in a frame: the LuCI origin.
struct FrameAncestors {
  std::string origin;      // "scheme://host[:port]"; empty: none configured
  bool same_host = false;  // the LuCI of the host the request names
};
// From the OpenWrt options: the bridge origin, else the origin of an
// absolute bridge URL, else the LuCI of the same host. Nothing without
// OpenWrt authentication or for an origin that is not a plain
// scheme://host[:port].
FrameAncestors frameAncestors(const std::optional<auth::OpenWrtAuthOptions>& openwrt);

}  // namespace bk::berthkeeper
