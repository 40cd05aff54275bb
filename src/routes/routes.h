// The URL layout: everything under one base path; the JSON API at "api",
// the front end (index page, "assets", "desktop-entry.js") and a fallback
// that hands unknown front-end paths to the index page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/router.h"
#include "handlers/handler.h"

namespace bk::routes {

// Lays out the base group, the API group and the front-end routes, and sets
// the router's fallback. The checks every request passes (host, origin,
// authentication) are the router's own middleware, so that they also cover
// the fallback.
void Register(http::Router& engine, std::string_view base_path, std::string_view static_root,
              const std::shared_ptr<handlers::DockerHandler>& h);

// Adds `middleware` to the API group and registers the API routes.
void RegisterAPI(http::Group& api, const std::shared_ptr<handlers::DockerHandler>& h,
                 const std::vector<http::HandlerFunc>& middleware);

// Whether the fallback serves the index page for this path.
bool isFrontendPath(std::string_view path, std::string_view base_path);

}  // namespace bk::routes
