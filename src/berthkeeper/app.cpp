#include "berthkeeper/app.h"

#include <cstdlib>

#include "common/api/response.h"
#include "common/http/server.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/net/http_client.h"
#include "handlers/acceleration.h"
#include "handlers/handler.h"
#include "handlers/search.h"
#include "routes/routes.h"
#include "services/acceleration/openwrt.h"
#include "services/acceleration/unsupported.h"
#include "services/platform/adapter.h"
#include "services/platform/openwrt.h"
#include "services/compose/store.h"
#include "services/docker/service.h"

namespace bk::berthkeeper {
namespace {

constexpr std::string_view kDefaultAddr = "0.0.0.0:8192";
constexpr std::string_view kDefaultBasePath = "/apps/berthkeeper/";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// First non-blank of the variable and its QUORVIK_ fallback.
std::string EnvWithFallback(const char* name, const char* fallback) {
  return firstNonEmpty({Env(name), Env(fallback)});
}

// The host of "host:port" (brackets removed), or the whole text.
std::string HostOf(std::string_view hostport) {
  auto pair = auth::splitHostPort(hostport);
  return pair.first;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Refuses state-changing requests sent by another site's page: a POST, PUT,
// PATCH or DELETE whose Origin names another host than the Host header.
// Requests without Origin (curl, scripts, same-origin navigations) pass.
http::HandlerFunc CrossOriginGuard() {
  return [](http::Exchange& x) {
    const std::string& m = x.req.method;
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return;
    if (!x.req.HasHeader("Origin")) return;
    std::string origin = str::TrimSpace(x.req.Header("Origin"));
    auto scheme_end = origin.find("://");
    std::string origin_host = scheme_end == std::string::npos ? "" : origin.substr(scheme_end + 3);
    if (origin_host.empty() || !str::EqualFold(origin_host, str::TrimSpace(x.req.Header("Host")))) {
      api::ErrorMessage(x, 403, "cross-origin request refused");
      x.Abort();
    }
  };
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  return str::FirstNonEmpty(values);
}

std::string normalizeBasePath(std::string_view p) { return http::NormalizeBasePath(p); }

std::optional<auth::OpenWrtAuthOptions> openWrtAuthFromEnv(std::string_view mode) {
  std::string m = str::ToLower(str::TrimSpace(mode));
  if (m != "openwrt_luci" && m != "openwrt") return std::nullopt;
  auth::OpenWrtAuthOptions o;
  o.Enabled = true;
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
  return o;
}

Result<std::unique_ptr<App>> New(Options opts) {
  opts.BasePath = normalizeBasePath(firstNonEmpty({opts.BasePath, kDefaultBasePath}));
  opts.Addr = firstNonEmpty({opts.Addr, kDefaultAddr});

  // ---- platform adapter ----
  std::shared_ptr<platform::Adapter> adapter = platform::New(opts.Platform);
  // ---- compose store ----
  auto store = std::make_shared<compose::Store>(str::TrimSpace(opts.DataDir));
  // ---- docker service ----
  auto docker = std::make_shared<bk::docker::Service>();

  auto handler = handlers::NewDockerHandler(docker, adapter, store);
  // ---- registry accelerator: the OpenWrt adapter on OpenWrt, else the stub ----
  std::shared_ptr<acceleration::Adapter> accel;
  if (std::dynamic_pointer_cast<platform::OpenWrt>(adapter)) {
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
  search_client.timeout = std::chrono::seconds(8);
  search_client.proxy = net::ProxyConfig::FromEnvironment();
  docker::SearchConfig search_config;
  search_config.UlvaneRegistryHost = std::string(acceleration::kRegistryHost);
  handler->search = std::make_shared<handlers::SearchHandler>(std::make_shared<docker::ImageSearch>(
      std::make_shared<net::HTTPClient>(std::move(search_client)), std::move(search_config)));

  auto app = std::unique_ptr<App>(new App());
  app->engine_ = std::make_unique<http::Router>();
  app->engine_->Use(http::RequestLogger());
  app->engine_->Use(http::Recovery());

  auth::Config cfg;
  cfg.Mode = opts.AuthMode;
  cfg.BasePath = opts.BasePath;
  cfg.OpenWrt = opts.OpenWrtAuth;
  std::string mode = str::ToLower(str::TrimSpace(opts.AuthMode));
  if ((mode.empty() || mode == "disabled") && !IsLoopbackHost(HostOf(opts.Addr))) {
    log::Printf("warning: authentication is disabled and addr=%s is not a loopback address; "
                "anyone who can reach it controls Docker on this host",
                opts.Addr.c_str());
  }

  routes::Register(*app->engine_, opts.BasePath, opts.StaticRoot, handler,
                   {CrossOriginGuard(), auth::Middleware(cfg)});
  app->options_ = std::move(opts);
  return app;
}

Status App::Run(std::string_view addr) {
  std::string listen = firstNonEmpty({addr, options_.Addr, kDefaultAddr});
  return http::ListenAndServe(listen, *engine_);
}

}  // namespace bk::berthkeeper
