#include "app/app.h"

#include <unistd.h>

#include "http/middleware.h"
#include "http/origin.h"
#include "http/request.h"
#include "http/security_headers.h"
#include "http/server.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "base/url.h"
#include "handlers/acceleration.h"
#include "handlers/compose.h"
#include "handlers/containers.h"
#include "handlers/health.h"
#include "handlers/host_docker.h"
#include "handlers/images.h"
#include "handlers/logs.h"
#include "handlers/networks.h"
#include "handlers/search.h"
#include "handlers/stats.h"
#include "handlers/storage.h"
#include "handlers/system.h"
#include "handlers/terminal.h"
#include "handlers/volumes.h"
#include "routes/routes.h"
#include "services/acceleration/openwrt.h"
#include "services/acceleration/unsupported.h"
#include "services/compose/actions.h"
#include "services/compose/build.h"
#include "services/compose/runtime.h"
#include "services/compose/store.h"
#include "services/docker/search.h"
#include "services/docker/engine.h"
#include "services/docker/stats_sampler.h"
#include "services/platform/adapter.h"
#include "services/platform/openwrt.h"
#include "services/storage/migration.h"
#include "services/terminal/session.h"
#include "services/terminalaudit/store.h"

namespace bk::berthkeeper {
namespace {

constexpr auto kSearchRequestTimeout = std::chrono::seconds(8);
constexpr size_t kBuildLinesKept = 2000;

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string HostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The registry accelerator: the OpenWrt adapter on OpenWrt, else the stub.
// Its cache may not share the manager's data directory nor the Engine's
// data-root (the default one and the configured one).
std::shared_ptr<acceleration::Adapter> NewAccelerator(const std::shared_ptr<platform::Adapter>& platform,
                                                      const std::string& data_dir,
                                                      std::shared_ptr<const proc::CommandRunner> runner) {
  if (!std::dynamic_pointer_cast<platform::OpenWrt>(platform)) return std::make_shared<acceleration::Unsupported>();
  auto mirrors = [platform](const ContextPtr& ctx) -> Result<std::vector<std::string>> {
    auto mirrors = platform->GetMirrors(ctx);
    if (!mirrors) return Fail(mirrors.error());
    return mirrors->Mirrors;
  };
  auto owned = [platform, data_dir](const ContextPtr& ctx) -> Result<std::vector<acceleration::OwnedDir>> {
    auto settings = platform->GetSettings(ctx);
    if (!settings) return Fail(settings.error());
    std::vector<acceleration::OwnedDir> out = {{data_dir, "the manager's data directory"},
                                               {"/var/lib/docker", "the Docker data-root"}};
    if (!settings->DataRoot.empty()) out.push_back({settings->DataRoot, "the Docker data-root"});
    return out;
  };
  return acceleration::NewOpenWrt(std::move(mirrors), std::move(owned), std::move(runner));
}

// Image search: 8 s per registry request, the accelerator's host name.
std::unique_ptr<docker::ImageSearch> NewImageSearch() {
  net::HTTPClientOptions client;
  client.timeout = kSearchRequestTimeout;
  client.proxy = net::ProxyConfig::FromEnvironment();
  docker::SearchConfig config;
  config.UlvaneRegistryHost = std::string(acceleration::kRegistryHost);
  return std::make_unique<docker::ImageSearch>(std::make_shared<net::HTTPClient>(std::move(client)),
                                               std::move(config));
}

}  // namespace

// Every long-lived object of the process, built once; members are built in
// order and destroyed in reverse, so each outlives what refers to it.
struct App::Parts {
  explicit Parts(const Options& opts)
      : data_dir(opts.DataDir),
        host(proc::HostRunner()),
        platform(platform::New(opts.Platform, host)),
        store(std::make_shared<compose::Store>(data_dir)),
        runtime(std::make_shared<compose::Runtime>(
            store, [this](const ContextPtr& ctx, const std::string& project) {
              return docker.ComposeProjectResources(ctx, project);
            })),
        builds(runtime, kBuildLinesKept),
        actions(runtime, kBuildLinesKept),
        audit(data_dir, terminalaudit::kRotateBytes, opts.AuditFailClosed),
        sessions(audit),
        migrations(platform, data_dir),
        accelerator(NewAccelerator(platform, data_dir, host)),
        search(NewImageSearch()),
        health(docker, *platform, migrations, data_dir),
        containers(docker),
        logs(docker),
        terminal(sessions, audit),
        images(docker),
        search_handler(*search),
        networks(docker),
        volumes(docker),
        system(docker),
        storage(*platform, migrations, data_dir),
        compose(*store, *runtime, builds, actions),
        host_docker(*platform),
        acceleration(*accelerator),
        stats(docker, sampler) {}

  routes::Handlers Handlers() {
    return {health,  containers, logs,        terminal,     images, search_handler, networks, volumes,
            system,  storage,    compose,     host_docker,  acceleration, stats};
  }

  // ---- services, stores and managers ----
  std::string data_dir;  // as the options hold it (trimmed)
  std::shared_ptr<const proc::CommandRunner> host;  // every host program goes through it
  std::shared_ptr<platform::Adapter> platform;
  docker::Engine docker;
  docker::StatsSampler sampler;  // watches the Engine only while anyone asks for figures
  std::shared_ptr<compose::Store> store;
  std::shared_ptr<compose::Runtime> runtime;
  compose::BuildManager builds;
  compose::ActionManager actions;  // one streamed action per project at a time
  terminalaudit::Store audit;
  terminal::Sessions sessions;
  storage::MigrationManager migrations;  // restores a saved migration state
  std::shared_ptr<acceleration::Adapter> accelerator;
  std::unique_ptr<docker::ImageSearch> search;
  // ---- one handler per area ----
  handlers::HealthHandler health;
  handlers::ContainersHandler containers;
  handlers::LogsHandler logs;
  handlers::TerminalHandler terminal;
  handlers::ImagesHandler images;
  handlers::SearchHandler search_handler;
  handlers::NetworksHandler networks;
  handlers::VolumesHandler volumes;
  handlers::SystemHandler system;
  handlers::StorageHandler storage;
  handlers::ComposeHandler compose;
  handlers::HostDockerHandler host_docker;
  handlers::AccelerationHandler acceleration;
  handlers::StatsHandler stats;
};

App::~App() = default;

Result<std::unique_ptr<App>> New(Options opts) {
  // Options from OptionsFromEnv come normalised; a record made by hand is
  // normalised the same way. Everything below takes them as they are.
  opts = Normalized(std::move(opts));

  auto app = std::unique_ptr<App>(new App());
  app->parts_ = std::make_unique<App::Parts>(opts);
  app->engine_ = std::make_unique<http::Router>();
  http::Router& engine = *app->engine_;
  engine.Use(http::RequestLogger());
  engine.Use(http::Recovery());
  // What a browser may do with every answer, refusals included.
  FrameAncestors frames = frameAncestors(opts.OpenWrtAuth);
  engine.Use(http::SecurityHeaders({.api_prefix = opts.BasePath + "api/",
                                    .frame_origin = frames.origin,
                                    .frame_same_host = frames.same_host,
                                    .hsts_max_age = opts.HSTSMaxAge}));

  std::string mode = str::ToLower(str::TrimSpace(opts.AuthMode));
  if ((mode.empty() || mode == "disabled") && !IsLoopbackHost(url::SplitHostPort(opts.Addr).first)) {
    log::Printf("warning: authentication is disabled and addr=%s is not a loopback address; "
                "anyone who can reach it controls Docker on this host",
                opts.Addr.c_str());
  }

  // Checks of every request, before its body is read: the Host header, and
  // the origin of state changes.
  auto hosts = std::make_shared<http::HostAllowList>(http::HostAllowList::Make(opts.AllowedHosts, HostName()));
  engine.Use(http::HostCheck(hosts));
  engine.Use(http::CrossOriginGuard());

  // The LuCI session check in front of every route under the base path.
  auth::Config cfg;
  cfg.Mode = opts.AuthMode;
  cfg.BasePath = opts.BasePath;
  cfg.OpenWrt = opts.OpenWrtAuth;
  routes::Register(engine, opts.BasePath, opts.StaticRoot, app->parts_->Handlers(), {auth::Middleware(cfg)});
  app->options_ = std::move(opts);
  return app;
}

Status App::Run(std::string_view addr) {
  std::string listen = str::FirstNonEmpty({addr, options_.Addr});
  http::ServerLimits limits;
  if (options_.MaxConnections > 0) limits.max_connections = options_.MaxConnections;
  if (options_.MaxConnectionsPerClient > 0) limits.max_connections_per_client = options_.MaxConnectionsPerClient;
  std::shared_ptr<const http::TLSContext> tls;
  if (!options_.TLSCert.empty() || !options_.TLSKey.empty()) {
    if (options_.TLSCert.empty() || options_.TLSKey.empty())
      return Fail("tls: BERTH_KEEPER_TLS_CERT and BERTH_KEEPER_TLS_KEY must be set together");
    auto ctx = http::TLSContext::Load(options_.TLSCert, options_.TLSKey);
    if (!ctx) return Fail(ctx.error());
    tls = *ctx;
  }
  return http::ListenAndServe(listen, *engine_, limits, tls);
}

}  // namespace bk::berthkeeper
