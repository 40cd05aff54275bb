/*
 * Builds the application from its options. It reads them from environment variables, creates the
 * platform adapter, compose store, Docker service and migration manager, and attaches the
 * sub-handlers that use them to one Docker handler. The router gets middleware in a fixed order:
 * request logging and recovery, then the Host check, the cross-origin guard and authentication.
 * Only after all of these are added does routes::Register run. Run then serves that router on the
 * chosen address, with an optional connection limit.
 */
#include "berthkeeper/app.h"

#include <unistd.h>

#include <cstdlib>

#include "common/api/response.h"
#include "common/http/origin.h"
#include "common/http/server.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/net/http_client.h"
#include "handlers/acceleration.h"
#include "handlers/handler.h"
#include "handlers/health.h"
#include "handlers/storage.h"
#include "handlers/search.h"
#include "routes/routes.h"
#include "services/acceleration/openwrt.h"
#include "services/acceleration/unsupported.h"
#include "services/platform/adapter.h"
#include "services/platform/openwrt.h"
#include "services/compose/store.h"
#include "services/docker/service.h"
#include "services/storage/migration.h"

namespace bk::berthkeeper {
namespace {

constexpr std::string_view kDefaultAddr = "0.0.0.0:8192";
constexpr std::string_view kDefaultBasePath = "/apps/berthkeeper/";

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// First non-blank of the variable and its QUORVIK_ fallback.
std::string EnvWithFallback(const char* name, const char* fallback) {
  // firstNonEmpty trims, so a variable holding only spaces falls back to the second name.
  return firstNonEmpty({Env(name), Env(fallback)});
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string HostName() {
  // The array is zeroed and one byte is held back, so the name stays terminated if gethostname
  // truncates it. On failure the result is "", and the allow list then gets no hostname entries.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  return str::FirstNonEmpty(values);
}

std::string normalizeBasePath(std::string_view p) { return http::NormalizeBasePath(p); }

std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode) {
  // The mode is trimmed and lower-cased, so " OpenWrt " matches. Every other mode, the empty one
  // included, gives nothing.
  std::string m = str::ToLower(str::TrimSpace(mode));
  if (m != "openwrt_luci" && m != "openwrt") return std::nullopt;
  auth::OpenWrtAuthOptions o;
  o.Enabled = true;
  // Each field is empty when neither of its two variables is set; no defaults are filled in here.
  o.CookieName = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_COOKIE", "QUORVIK_OPENWRT_AUTH_COOKIE");
  o.BridgePath = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_BRIDGE", "QUORVIK_OPENWRT_AUTH_BRIDGE");
  o.BridgeOrigin =
      EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN", "QUORVIK_OPENWRT_AUTH_BRIDGE_ORIGIN");
  o.UbusBinary = EnvWithFallback("BERTH_KEEPER_OPENWRT_AUTH_UBUS", "QUORVIK_OPENWRT_AUTH_UBUS");
  return o;
}

Options OptionsFromEnv() {
  Options o;
  o.AuthMode = EnvWithFallback("BERTH_KEEPER_AUTH_MODE", "QUORVIK_AUTH_PROVIDER");
  o.OpenWrtAuth = openWrtAuthFromEnv(o.AuthMode);
  o.Addr = firstNonEmpty({Env("BERTH_KEEPER_ADDR"), kDefaultAddr});
  o.BasePath = normalizeBasePath(firstNonEmpty({Env("BERTH_KEEPER_BASE_PATH"), kDefaultBasePath}));
  o.StaticRoot = firstNonEmpty({Env("BERTH_KEEPER_STATIC_ROOT"), "frontend/dist"});
  o.DataDir = str::TrimSpace(Env("BERTH_KEEPER_DATA_DIR"));
  o.Platform = str::TrimSpace(Env("BERTH_KEEPER_PLATFORM"));
  o.AllowedHosts = str::TrimSpace(Env(std::string(http::kAllowedHostsVariable).c_str()));
  // A missing or unparsable value becomes 0 through value_or, and Run then keeps the server's
  // default limit.
  o.MaxConnections = static_cast<int>(
      str::ParseUint(str::TrimSpace(Env("BERTH_KEEPER_MAX_CONNECTIONS")), 31).value_or(0));
  return o;
}

Result<std::unique_ptr<App>> New(Options opts) {
  // The defaults are applied again here, so options built without OptionsFromEnv end up with the
  // same base path and address.
  opts.BasePath = normalizeBasePath(firstNonEmpty({opts.BasePath, kDefaultBasePath}));
  opts.Addr = firstNonEmpty({opts.Addr, kDefaultAddr});

  // ---- platform adapter ----
  std::shared_ptr<platform::Adapter> adapter = platform::New(opts.Platform);
  // ---- compose store ----
  auto store = std::make_shared<compose::Store>(str::TrimSpace(opts.DataDir));
  // ---- docker service ----
  auto docker = std::make_shared<bk::docker::Service>();

  // This one handler object is passed to routes::Register. The accelerator, search, storage and
  // health sub-handlers are set on it first.
  auto handler = handlers::NewDockerHandler(docker, adapter, store);
  // ---- registry accelerator: the OpenWrt adapter on OpenWrt, else the stub ----
  std::shared_ptr<acceleration::Adapter> accel;
  // The choice follows the adapter's concrete type: only a platform::OpenWrt adapter gets the
  // OpenWrt accelerator, and every other adapter gets the stub.
  if (std::dynamic_pointer_cast<platform::OpenWrt>(adapter)) {
    // The lambda holds its own copy of the adapter's shared_ptr. It passes the adapter's error
    // through and otherwise returns only the mirror list.
    accel = acceleration::NewOpenWrt([adapter](const ContextPtr& ctx) -> Result<std::vector<std::string>> {
      auto mirrors = adapter->GetMirrors(ctx);
      if (!mirrors) return Fail(mirrors.error());
      return mirrors->Mirrors;
    });
  } else {
    accel = std::make_shared<acceleration::Unsupported>();
  }
  handler->acceleration = std::make_shared<handlers::AccelerationHandler>(accel);
  // ---- image search: 8 s per registry request, the accelerator's host name ----
  net::HTTPClientOptions search_client;
  // Each registry request of the image search times out after 8 seconds. The proxy settings come
  // from the environment.
  search_client.timeout = std::chrono::seconds(8);
  search_client.proxy = net::ProxyConfig::FromEnvironment();
  docker::SearchConfig search_config;
  search_config.UlvaneRegistryHost = std::string(acceleration::kRegistryHost);
  handler->search = std::make_shared<handlers::SearchHandler>(std::make_shared<docker::ImageSearch>(
      std::make_shared<net::HTTPClient>(std::move(search_client)), std::move(search_config)));

  auto app = std::unique_ptr<App>(new App());
  // ---- data-root migration (restores a saved state) and its endpoints ----
  std::string data_dir = str::TrimSpace(opts.DataDir);
  app->migrations_ = std::make_shared<storage::MigrationManager>(adapter, data_dir);
  // The storage and health handlers receive references, not shared pointers. migrations_ is a
  // member of App, declared before engine_, so it outlives the router that holds these handlers.
  handler->storage = std::make_shared<handlers::StorageHandler>(*adapter, *app->migrations_, data_dir);
  handler->health = std::make_shared<handlers::HealthHandler>(*docker, *adapter, *app->migrations_, data_dir);
  app->engine_ = std::make_unique<http::Router>();
  app->engine_->Use(http::RequestLogger());
  app->engine_->Use(http::Recovery());

  auth::Config cfg;
  cfg.Mode = opts.AuthMode;
  cfg.BasePath = opts.BasePath;
  cfg.OpenWrt = opts.OpenWrtAuth;
  std::string mode = str::ToLower(str::TrimSpace(opts.AuthMode));
  if ((mode.empty() || mode == "disabled") && !IsLoopbackHost(http::SplitHostPort(opts.Addr).first)) {
    log::Printf("warning: authentication is disabled and addr=%s is not a loopback address; "
                "anyone who can reach it controls Docker on this host",
                opts.Addr.c_str());
  }

  // The checks that may refuse a request; they run before its body is read.
  auto hosts = std::make_shared<http::HostAllowList>(http::HostAllowList::Make(opts.AllowedHosts, HostName()));
  // The Host check is added before the cross-origin guard and authentication.
  app->engine_->Use(http::HostCheck(hosts));
  app->engine_->Use(http::CrossOriginGuard());
  app->engine_->Use(auth::Middleware(cfg));
  // Routes are registered after every Use call.
  routes::Register(*app->engine_, opts.BasePath, opts.StaticRoot, handler);
  // options_ keeps the normalised base path and address, which Run reads.
  app->options_ = std::move(opts);
  return app;
}

Status App::Run(std::string_view addr) {
  // The address falls back from the argument to the options to the default. An argument of only
  // spaces counts as none.
  std::string listen = firstNonEmpty({addr, options_.Addr, kDefaultAddr});
  http::ServerLimits limits;
  // The limits stay at the server's defaults unless MaxConnections is positive.
  if (options_.MaxConnections > 0) limits.max_connections = options_.MaxConnections;
  return http::ListenAndServe(listen, *engine_, limits);
}

}  // namespace bk::berthkeeper
