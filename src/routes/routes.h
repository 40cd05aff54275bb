// The URL layout: everything under one base path; the JSON API at "api",
// the front end (index page, "assets", "desktop-entry.js") and a fallback
// that hands unknown front-end paths to the index page. The route table is
// here, in one place, in the documented order.
#pragma once

#include <string_view>
#include <vector>

#include "http/layer.h"
#include "http/router.h"

namespace bk::handlers {
class AccelerationHandler;
class ComposeHandler;
class ContainersHandler;
class HealthHandler;
class HostDockerHandler;
class ImagesHandler;
class LogsHandler;
class NetworksHandler;
class SearchHandler;
class StatsHandler;
class StorageHandler;
class SystemHandler;
class TerminalHandler;
class VolumesHandler;
}  // namespace bk::handlers

namespace bk::routes {

// The handler of every area; they must outlive the router.
struct Handlers {
  handlers::HealthHandler& health;
  handlers::ContainersHandler& containers;
  handlers::LogsHandler& logs;
  handlers::TerminalHandler& terminal;
  handlers::ImagesHandler& images;
  handlers::SearchHandler& search;
  handlers::NetworksHandler& networks;
  handlers::VolumesHandler& volumes;
  handlers::SystemHandler& system;
  handlers::StorageHandler& storage;
  handlers::ComposeHandler& compose;
  handlers::HostDockerHandler& host_docker;
  handlers::AccelerationHandler& acceleration;
  handlers::StatsHandler& stats;
};

// Lays out the base group (with `middleware` on it), the API group and the
// front-end routes, and sets the router's fallback. base_path is normalised
// ("/" or "/.../") and static_root trimmed, as the options hold them.
void Register(http::Router& engine, std::string_view base_path, std::string_view static_root, const Handlers& h,
              const std::vector<http::HandlerFunc>& middleware);

// Registers the API routes on the API group.
void RegisterAPI(http::Group& api, const Handlers& h);

// Whether the fallback serves the index page for this path; base_path is
// normalised.
bool isFrontendPath(std::string_view path, std::string_view base_path);

}  // namespace bk::routes
