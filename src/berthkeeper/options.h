// The options of the process, read once at start from the environment
// (BERTH_KEEPER_* with QUORVIK_* fallbacks for the authentication).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/layer.h"
#include "handlers/auth.h"

namespace bk::berthkeeper {

struct Options {
  std::string Addr;          // listen address, host and port
  std::string BasePath;      // URL prefix of the front end and the API
  std::string StaticRoot;    // directory of the built front end
  std::string DataDir;       // the manager's own data directory; empty: none
  std::string Platform;      // platform adapter name; empty: detect
  std::string AuthMode;      // authentication mode name
  std::string AllowedHosts;  // extra names the Host header may carry; "*": any
  int MaxConnections = 0;    // connections served at once; 0: the server's default
  int MaxConnectionsPerClient = 0;  // connections of one client address at once; 0: the server's default
  bool AuditFailClosed = false;     // BERTH_KEEPER_AUDIT_FAIL_CLOSED: no terminal without its audit record
  std::optional<auth::OpenWrtAuthOptions> OpenWrtAuth;  // only for the OpenWrt modes
};

inline constexpr std::string_view kDefaultAddr = "0.0.0.0:8192";
inline constexpr std::string_view kDefaultBasePath = "/apps/berthkeeper/";

Options OptionsFromEnv();

// Trimmed; "" or "/" gives "/"; otherwise a leading and a trailing "/" are
// added when missing. No other cleaning.
std::string normalizeBasePath(std::string_view p);
// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// A switch: "1", "true", "yes" or "on" (any case, trimmed) is on, all else off.
bool envFlag(std::string_view value);
// The OpenWrt options for the two OpenWrt modes, read from the environment.
std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode);

}  // namespace bk::berthkeeper
