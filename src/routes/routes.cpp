#include "routes/routes.h"

#include "common/api/response.h"
#include "common/strings.h"
#include "berthkeeper/app.h"
#include "handlers/health.h"
#include "handlers/storage.h"
#include "handlers/acceleration.h"
#include "handlers/search.h"

namespace bk::routes {
namespace {

using handlers::DockerHandler;

// Binds a method of a handler as a route handler.
template <class H, class M>
http::HandlerFunc On(const std::shared_ptr<H>& h, M method) {
  return [h, method](http::Exchange& x) { ((*h).*method)(x); };
}

}  // namespace

void RegisterAPI(http::Group& api, const std::shared_ptr<DockerHandler>& h,
                 const std::vector<http::HandlerFunc>& middleware) {
  for (const auto& mw : middleware) api.Use(mw);
  auto on = [&](void (DockerHandler::*method)(http::Exchange&)) { return On(h, method); };
  (void)on;

  // ---- containers, logs, stats, images, networks, volumes (docker) ----
  api.GET("/status", on(&DockerHandler::CheckDockerStatus));
  api.GET("/healthz", [hh = h->health](http::Exchange& x) { hh->Healthz(x); });
  api.GET("/info", on(&DockerHandler::GetDockerInfo));
  api.GET("/stats", on(&DockerHandler::GetStats));
  api.GET("/containers", on(&DockerHandler::ListContainers));
  api.POST("/containers", on(&DockerHandler::CreateContainer));
  api.GET("/containers/:id", on(&DockerHandler::InspectContainer));
  api.GET("/containers/:id/stats", on(&DockerHandler::GetContainerStats));
  api.GET("/containers/:id/logs", on(&DockerHandler::GetContainerLogs));
  api.GET("/containers/:id/logs/stream", on(&DockerHandler::StreamContainerLogs));
  api.POST("/containers/:id/start", on(&DockerHandler::StartContainer));
  api.POST("/containers/:id/stop", on(&DockerHandler::StopContainer));
  api.POST("/containers/:id/restart", on(&DockerHandler::RestartContainer));
  api.POST("/containers/:id/pause", on(&DockerHandler::PauseContainer));
  api.POST("/containers/:id/unpause", on(&DockerHandler::UnpauseContainer));
  api.DELETE("/containers/:id", on(&DockerHandler::RemoveContainer));
  api.GET("/images", on(&DockerHandler::ListImages));
  api.GET("/images/:id", on(&DockerHandler::InspectImage));
  api.POST("/images/pull", on(&DockerHandler::PullImage));
  api.DELETE("/images/:id", on(&DockerHandler::RemoveImage));
  api.GET("/registry/search", On(h->search, &handlers::SearchHandler::SearchImages));
  api.GET("/networks", on(&DockerHandler::ListNetworks));
  api.POST("/networks", on(&DockerHandler::CreateNetwork));
  api.POST("/networks/:id/connect", on(&DockerHandler::ConnectNetwork));
  api.POST("/networks/:id/disconnect", on(&DockerHandler::DisconnectNetwork));
  api.DELETE("/networks/:id", on(&DockerHandler::RemoveNetwork));
  api.GET("/volumes", on(&DockerHandler::ListVolumes));
  api.POST("/volumes", on(&DockerHandler::CreateVolume));
  api.DELETE("/volumes/:name", on(&DockerHandler::RemoveVolume));
  api.POST("/system/prune", on(&DockerHandler::PruneSystem));

  // ---- storage ----
  auto storage = h->storage;
  api.GET("/storage/status", [storage](http::Exchange& x) { storage->StorageStatus(x); });
  api.GET("/storage/candidates", [storage](http::Exchange& x) { storage->StorageCandidates(x); });
  api.POST("/storage/migrate", [storage](http::Exchange& x) { storage->StartStorageMigration(x); });
  api.GET("/storage/migrate/status", [storage](http::Exchange& x) { storage->StorageMigrationStatus(x); });

  // ---- terminal ----
  api.GET("/containers/:id/exec/ws", on(&DockerHandler::ExecTerminal));
  api.GET("/terminal/audit", on(&DockerHandler::TerminalAudit));

  // ---- compose ----
  api.GET("/compose", on(&DockerHandler::ListComposeProjects));
  api.POST("/compose", on(&DockerHandler::CreateComposeProject));
  api.POST("/compose/import", on(&DockerHandler::ImportComposeProject));
  api.POST("/compose/validate", on(&DockerHandler::ValidateComposeProject));
  api.GET("/compose/:name", on(&DockerHandler::GetComposeProject));
  api.PUT("/compose/:name", on(&DockerHandler::UpdateComposeProject));
  api.DELETE("/compose/:name", on(&DockerHandler::DeleteComposeProject));
  api.POST("/compose/:name/start", on(&DockerHandler::StartComposeProject));
  api.POST("/compose/:name/stop", on(&DockerHandler::StopComposeProject));
  api.POST("/compose/:name/restart", on(&DockerHandler::RestartComposeProject));
  api.POST("/compose/:name/build", on(&DockerHandler::BuildComposeProject));
  api.GET("/compose/:name/build/stream", on(&DockerHandler::StreamComposeBuild));
  api.POST("/compose/:name/build/stop", on(&DockerHandler::StopComposeBuild));
  api.GET("/compose/:name/logs", on(&DockerHandler::GetComposeLogs));
  api.GET("/compose/:name/logs/stream", on(&DockerHandler::StreamComposeLogs));

  // ---- service, mirrors, settings (platform) ----
  api.GET("/service/status", on(&DockerHandler::ServiceStatus));
  api.POST("/service/start", on(&DockerHandler::StartDockerService));
  api.POST("/service/stop", on(&DockerHandler::StopDockerService));
  api.GET("/config/mirrors", on(&DockerHandler::GetMirrors));
  api.PUT("/config/mirrors", on(&DockerHandler::SetMirrors));
  api.POST("/config/reload", on(&DockerHandler::ReloadConfig));
  api.GET("/config/preset-mirrors", on(&DockerHandler::PresetMirrors));
  api.GET("/settings", on(&DockerHandler::GetSettings));
  api.PUT("/settings", on(&DockerHandler::SetSettings));

  // ---- registry acceleration ----
  using handlers::AccelerationHandler;
  api.GET("/acceleration/status", On(h->acceleration, &AccelerationHandler::AccelerationStatus));
  api.POST("/acceleration/enable", On(h->acceleration, &AccelerationHandler::EnableAcceleration));
  api.POST("/acceleration/disable", On(h->acceleration, &AccelerationHandler::DisableAcceleration));
  api.POST("/acceleration/refresh", On(h->acceleration, &AccelerationHandler::RefreshAcceleration));
  api.POST("/acceleration/cache/cleanup", On(h->acceleration, &AccelerationHandler::CleanupAccelerationCache));
}

bool isFrontendPath(std::string_view path, std::string_view base_path) {
  std::string base = berthkeeper::normalizeBasePath(base_path);
  std::string_view rel = path;
  if (base != "/") {
    std::string prefix = base.substr(0, base.size() - 1);
    if (path != prefix && !path.starts_with(prefix + "/")) return false;
    rel = path.substr(prefix.size());
  }
  return !(rel == "/api" || rel.starts_with("/api/"));
}

void Register(http::Router& engine, std::string_view base_path, std::string_view static_root,
              const std::shared_ptr<DockerHandler>& h) {
  std::string base = berthkeeper::normalizeBasePath(base_path);
  std::string prefix = base == "/" ? "" : base.substr(0, base.size() - 1);
  std::string root = str::TrimSpace(static_root);
  if (root.empty()) root = "frontend/dist";

  http::Group group = engine.Root().SubGroup(prefix);

  http::Group api = group.SubGroup("/api");
  RegisterAPI(api, h, {});

  if (base != "/") {
    group.GET("", [base](http::Exchange& x) { x.Redirect(307, base); });
  }
  group.Static("/assets", root + "/assets");
  group.StaticFile("/desktop-entry.js", root + "/desktop-entry.js");
  group.StaticFile("/", root + "/index.html");

  engine.NoRoute([base, root](http::Exchange& x) {
    if (isFrontendPath(x.req.path, base)) {
      x.File(root + "/index.html");
      return;
    }
    api::ErrorMessage(x, 404, "not found");
  });
}

}  // namespace bk::routes
