#include "routes/routes.h"

#include "common/api/response.h"
#include "common/strings.h"
#include "berthkeeper/app.h"

namespace bk::routes {
namespace {

using handlers::DockerHandler;

// Binds a method of the shared handler as a route handler.
http::HandlerFunc On(const std::shared_ptr<DockerHandler>& h, void (DockerHandler::*method)(http::Exchange&)) {
  return [h, method](http::Exchange& x) { ((*h).*method)(x); };
}

}  // namespace

void RegisterAPI(http::Group& api, const std::shared_ptr<DockerHandler>& h,
                 const std::vector<http::HandlerFunc>& middleware) {
  for (const auto& mw : middleware) api.Use(mw);
  auto on = [&](void (DockerHandler::*method)(http::Exchange&)) { return On(h, method); };
  (void)on;

  // ---- containers, logs, stats, images, networks, volumes (docker) ----

  // ---- terminal ----

  // ---- compose ----

  // ---- service, mirrors, settings (platform) ----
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
              const std::shared_ptr<DockerHandler>& h,
              const std::vector<http::HandlerFunc>& middleware) {
  std::string base = berthkeeper::normalizeBasePath(base_path);
  std::string prefix = base == "/" ? "" : base.substr(0, base.size() - 1);
  std::string root = str::TrimSpace(static_root);
  if (root.empty()) root = "frontend/dist";

  http::Group group = engine.Root().SubGroup(prefix);
  for (const auto& mw : middleware) group.Use(mw);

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
