// The application object: options read from the environment, the HTTP
// engine with its middleware and routes, and serving.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/router.h"
#include "services/auth/auth.h"

namespace bk::storage { class MigrationManager; }

namespace bk::berthkeeper {

struct Options {
  std::string Addr;        // listen address, host and port
  std::string BasePath;    // URL prefix of the front end and the API
  std::string StaticRoot;  // directory of the built front end
  std::string DataDir;     // the manager's own data directory; empty: none
  std::string Platform;    // platform adapter name; empty: detect
  std::string AuthMode;    // authentication mode name
  std::string AllowedHosts;  // extra names the Host header may carry; "*": any
  int MaxConnections = 0;    // connections served at once; 0: the server's default
  std::optional<auth::OpenWrtAuthOptions> OpenWrtAuth;  // only for the OpenWrt modes
};

// Options built from the environment (BERTH_KEEPER_* with QUORVIK_* fallbacks).
Options OptionsFromEnv();

class App {
 public:
  // Serves plain HTTP on addr (or the options' address) until the listener
  // fails; returns that error.
  Status Run(std::string_view addr = "");
  const Options& options() const { return options_; }
  http::Router& engine() { return *engine_; }

 private:
  friend Result<std::unique_ptr<App>> New(Options opts);
  // Declared before the router, whose handlers refer to it, so that it
  // outlives them.
  std::shared_ptr<storage::MigrationManager> migrations_;
  std::unique_ptr<http::Router> engine_;
  Options options_;
};

// Builds the application; the error is always empty in this design.
Result<std::unique_ptr<App>> New(Options opts);

// Trimmed; "" or "/" gives "/"; otherwise a leading and a trailing "/" are
// added when missing. No other cleaning.
std::string normalizeBasePath(std::string_view p);
// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The OpenWrt options for the two OpenWrt modes, read from the environment.
std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode);

}  // namespace bk::berthkeeper
