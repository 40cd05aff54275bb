/*
 * Builds the server's URL table. Register makes one group at the base path's prefix and attaches
 * every middleware to it. It hangs the JSON API under the group's "api" subgroup through
 * RegisterAPI, and serves the front end's assets, entry script and index page there. The index
 * page is served with a meta element naming the base path added to its head. Requests that match
 * no route reach the router's fallback, which asks isFrontendPath whether to serve the index page
 * (after replaying the middleware by hand) or to answer with a JSON 404. The handlers are reached
 * through references, so they must outlive the router.
 */
#include "routes/routes.h"

#include "http/envelope.h"
#include "http/request.h"
#include "http/static_files.h"
#include "base/strings.h"
#include "handlers/acceleration.h"
#include "handlers/auth.h"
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

namespace bk::routes {
namespace {

// Binds a method of an area's handler as a route handler.
template <class H, class M>
http::HandlerFunc On(H& h, M method) {
  // The handler object is captured by reference and the member pointer by value, so the method
  // runs on the live handler at request time; e.g. On(h.health, &HealthHandler::Healthz) yields a
  // function that runs h.health.Healthz(x).
  return [&h, method](http::Exchange& x) { (h.*method)(x); };
}

// The element the index page gets at the start of its <head>: the base
// path, for the front end's loader.
std::string BaseMeta(std::string_view base_path) {
  // The base path is HTML-escaped because it is placed inside a quoted attribute value of the
  // page.
  return "<meta name=\"berth-keeper-base\" content=\"" + str::HtmlEscape(base_path) + "\">";
}

}  // namespace

// Paths are relative to the API group, so under base "/bk/" the "/session" route answers
// "/bk/api/session". Methods on one path, such as GET and DELETE on "/containers/:id", are
// separate routes.
void RegisterAPI(http::Group& api, const Handlers& h) {
  using namespace handlers;
  // The only route not bound through On: the host Docker handler supplies the interface language
  // for this request, and auth::GetSession answers with it.
  api.GET("/session", [&host = h.host_docker](http::Exchange& x) { auth::GetSession(x, host.InterfaceLanguage(x)); });
  api.GET("/status", On(h.health, &HealthHandler::CheckDockerStatus));
  api.GET("/healthz", On(h.health, &HealthHandler::Healthz));
  api.GET("/info", On(h.health, &HealthHandler::GetDockerInfo));
  api.GET("/stats", On(h.stats, &StatsHandler::GetStats));
  api.GET("/stats/stream", On(h.stats, &StatsHandler::StreamStats));
  api.GET("/containers", On(h.containers, &ContainersHandler::ListContainers));
  api.POST("/containers", On(h.containers, &ContainersHandler::CreateContainer));
  api.GET("/containers/:id", On(h.containers, &ContainersHandler::InspectContainer));
  api.GET("/containers/:id/stats", On(h.stats, &StatsHandler::GetContainerStats));
  api.GET("/containers/:id/logs", On(h.logs, &LogsHandler::GetContainerLogs));
  api.GET("/containers/:id/logs/stream", On(h.logs, &LogsHandler::StreamContainerLogs));
  api.GET("/containers/:id/exec/ws", On(h.terminal, &TerminalHandler::ExecTerminal));
  api.GET("/terminal/audit", On(h.terminal, &TerminalHandler::TerminalAudit));
  api.POST("/containers/:id/start", On(h.containers, &ContainersHandler::StartContainer));
  api.POST("/containers/:id/stop", On(h.containers, &ContainersHandler::StopContainer));
  api.POST("/containers/:id/restart", On(h.containers, &ContainersHandler::RestartContainer));
  api.POST("/containers/:id/pause", On(h.containers, &ContainersHandler::PauseContainer));
  api.POST("/containers/:id/unpause", On(h.containers, &ContainersHandler::UnpauseContainer));
  api.DELETE("/containers/:id", On(h.containers, &ContainersHandler::RemoveContainer));
  api.GET("/images", On(h.images, &ImagesHandler::ListImages));
  api.GET("/images/:id", On(h.images, &ImagesHandler::InspectImage));
  api.POST("/images/pull", On(h.images, &ImagesHandler::PullImage));
  api.DELETE("/images/:id", On(h.images, &ImagesHandler::RemoveImage));
  api.GET("/registry/search", On(h.search, &SearchHandler::SearchImages));
  api.GET("/networks", On(h.networks, &NetworksHandler::ListNetworks));
  api.POST("/networks", On(h.networks, &NetworksHandler::CreateNetwork));
  api.POST("/networks/:id/connect", On(h.networks, &NetworksHandler::ConnectNetwork));
  api.POST("/networks/:id/disconnect", On(h.networks, &NetworksHandler::DisconnectNetwork));
  api.DELETE("/networks/:id", On(h.networks, &NetworksHandler::RemoveNetwork));
  api.GET("/volumes", On(h.volumes, &VolumesHandler::ListVolumes));
  api.POST("/volumes", On(h.volumes, &VolumesHandler::CreateVolume));
  api.DELETE("/volumes/:name", On(h.volumes, &VolumesHandler::RemoveVolume));
  api.POST("/system/prune", On(h.system, &SystemHandler::PruneSystem));
  api.GET("/storage/status", On(h.storage, &StorageHandler::StorageStatus));
  api.GET("/storage/candidates", On(h.storage, &StorageHandler::StorageCandidates));
  api.POST("/storage/migrate", On(h.storage, &StorageHandler::StartStorageMigration));
  api.GET("/storage/migrate/status", On(h.storage, &StorageHandler::StorageMigrationStatus));
  api.GET("/compose", On(h.compose, &ComposeHandler::ListComposeProjects));
  api.POST("/compose", On(h.compose, &ComposeHandler::CreateComposeProject));
  api.POST("/compose/import", On(h.compose, &ComposeHandler::ImportComposeProject));
  api.POST("/compose/validate", On(h.compose, &ComposeHandler::ValidateComposeProject));
  api.GET("/compose/:name", On(h.compose, &ComposeHandler::GetComposeProject));
  api.PUT("/compose/:name", On(h.compose, &ComposeHandler::UpdateComposeProject));
  api.DELETE("/compose/:name", On(h.compose, &ComposeHandler::DeleteComposeProject));
  api.POST("/compose/:name/start", On(h.compose, &ComposeHandler::StartComposeProject));
  api.POST("/compose/:name/stop", On(h.compose, &ComposeHandler::StopComposeProject));
  api.POST("/compose/:name/restart", On(h.compose, &ComposeHandler::RestartComposeProject));
  api.POST("/compose/:name/build", On(h.compose, &ComposeHandler::BuildComposeProject));
  api.GET("/compose/:name/build/stream", On(h.compose, &ComposeHandler::StreamComposeBuild));
  api.POST("/compose/:name/build/stop", On(h.compose, &ComposeHandler::StopComposeBuild));
  api.POST("/compose/:name/actions", On(h.compose, &ComposeHandler::StartComposeAction));
  api.GET("/compose/:name/actions/stream", On(h.compose, &ComposeHandler::StreamComposeAction));
  api.POST("/compose/:name/actions/stop", On(h.compose, &ComposeHandler::StopComposeAction));
  api.GET("/compose/:name/logs", On(h.compose, &ComposeHandler::GetComposeLogs));
  api.GET("/compose/:name/logs/stream", On(h.compose, &ComposeHandler::StreamComposeLogs));
  api.GET("/service/status", On(h.host_docker, &HostDockerHandler::ServiceStatus));
  api.POST("/service/start", On(h.host_docker, &HostDockerHandler::StartDockerService));
  api.POST("/service/stop", On(h.host_docker, &HostDockerHandler::StopDockerService));
  api.GET("/config/mirrors", On(h.host_docker, &HostDockerHandler::GetMirrors));
  api.PUT("/config/mirrors", On(h.host_docker, &HostDockerHandler::SetMirrors));
  api.POST("/config/reload", On(h.host_docker, &HostDockerHandler::ReloadConfig));
  api.GET("/config/preset-mirrors", On(h.host_docker, &HostDockerHandler::PresetMirrors));
  api.GET("/settings", On(h.host_docker, &HostDockerHandler::GetSettings));
  api.PUT("/settings", On(h.host_docker, &HostDockerHandler::SetSettings));
  api.GET("/acceleration/status", On(h.acceleration, &AccelerationHandler::AccelerationStatus));
  api.POST("/acceleration/enable", On(h.acceleration, &AccelerationHandler::EnableAcceleration));
  api.POST("/acceleration/disable", On(h.acceleration, &AccelerationHandler::DisableAcceleration));
  api.POST("/acceleration/refresh", On(h.acceleration, &AccelerationHandler::RefreshAcceleration));
  api.POST("/acceleration/cache/cleanup", On(h.acceleration, &AccelerationHandler::CleanupAccelerationCache));
}

// With base "/" the whole path counts as relative; otherwise the path must lie under the base, and
// only the part after the base is checked.
bool isFrontendPath(std::string_view path, std::string_view base_path) {
  std::string_view rel = path;
  if (base_path != "/") {
    // The prefix is the normalised base without its trailing slash: "/bk/" gives "/bk".
    std::string_view prefix = base_path.substr(0, base_path.size() - 1);
    // The path must equal the prefix or continue with "/" after it, so "/bk" and "/bk/app" pass
    // while "/bkx" is refused; "/bk" leaves an empty relative part and counts as a front-end path.
    if (path != prefix && !(path.starts_with(prefix) && path.substr(prefix.size()).starts_with("/"))) return false;
    rel = path.substr(prefix.size());
  }
  // Anything at "/api" or below is not front end, so an unknown API URL such as "/bk/api/nope"
  // gets the JSON 404 rather than the index page.
  return !(rel == "/api" || rel.starts_with("/api/"));
}

void Register(http::Router& engine, std::string_view base_path, std::string_view static_root, const Handlers& h,
              const std::vector<http::HandlerFunc>& middleware) {
  std::string base(base_path);
  // Same prefix rule as isFrontendPath: empty for "/", else the base without its trailing slash.
  std::string prefix = base == "/" ? "" : base.substr(0, base.size() - 1);
  std::string root(static_root);

  http::Group group = engine.Root().SubGroup(prefix);
  // Middleware is attached to the base group before the API subgroup is derived from it and before
  // any route is added.
  for (const auto& mw : middleware) group.Use(mw);

  http::Group api = group.SubGroup("/api");
  RegisterAPI(api, h);

  if (base != "/") {
    // Under a non-root base the bare prefix, e.g. "/bk", is redirected with 307 to the base with
    // its slash, "/bk/", where the index page is registered; 307 keeps the request method.
    group.GET("", [base](http::Exchange& x) { x.Redirect(307, base); });
  }
  group.Static("/assets", root + "/assets");
  group.StaticFile("/desktop-entry.js", root + "/desktop-entry.js");
  // The index page names the base path, so that the front end's loader
  // finds its scripts under any base path and deep link.
  http::HandlerFunc index = [page = root + "/index.html", head = BaseMeta(base)](http::Exchange& x) {
    // The page path and the head element are computed once, at registration, and copied into the
    // handler; each request only serves the file with the element added.
    http::ServePage(x, page, head);
  };
  group.GET("/", index);
  // HEAD is registered alongside GET so a probe of the base page reaches the same handler.
  group.HEAD("/", index);

  // Front-end paths (deep links) get the index page after the same checks
  // as the base page: a browser without a session is sent to the login with
  // the deep link as its way back (the app's scripts would be refused
  // anyway, leaving an empty page).
  engine.NoRoute([base, index, middleware](http::Exchange& x) {
    if (isFrontendPath(x.req.path, base)) {
      // The fallback lies outside the group, so the group's middleware has not run for this
      // request; it is replayed here in order, and the first one that aborts the exchange ends the
      // request with its own answer.
      for (const auto& mw : middleware) {
        mw(x);
        if (x.Aborted()) return;
      }
      index(x);
      return;
    }
    // Every other unmatched path, whether under the API or outside the base, ends as a JSON 404.
    api::ErrorMessage(x, 404, "not found");
  });
}

}  // namespace bk::routes
