/*
 * Serves the system prune. The kinds query is parsed into four flags and answered 400 if it names
 * anything else, then the prune runs on the engine under a two-minute deadline.
 */
#include "handlers/system.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kPruneSystemTimeout = 120s;

// The "kinds" query of a prune: a comma-separated list of containers,
// images, networks and volumes; without it, all four. An empty or unknown
// name is refused.
std::optional<docker::PruneKinds> DecodePruneKinds(const http::Exchange& x) {
  auto list = x.req.Query("kinds");
  // Without the query, the default PruneKinds is used, which the comment above takes as all four
  // kinds.
  if (!list) return docker::PruneKinds{};
  // With a query, every kind starts off and only the named ones are turned on. A repeated name is
  // harmless.
  docker::PruneKinds k{false, false, false, false};
  std::string_view rest = *list;
  while (true) {
    auto comma = rest.find(',');
    // substr with npos takes the rest of the text. For example, images,volumes gives images, then
    // volumes. A trailing comma or a space after a comma gives a name that matches nothing, so the
    // query is refused.
    std::string_view name = rest.substr(0, comma);
    if (name == "containers") k.Containers = true;
    else if (name == "images") k.Images = true;
    else if (name == "networks") k.Networks = true;
    else if (name == "volumes") k.Volumes = true;
    else return std::nullopt;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return k;
}

}  // namespace

void SystemHandler::PruneSystem(X& x) {
  auto kinds = DecodePruneKinds(x);
  if (!kinds) {
    return api::ErrorMessage(x, 400, "kinds must list containers, images, networks or volumes, separated by commas");
  }
  CallContext ctx(x, kPruneSystemTimeout);
  auto r = docker_.PruneSystem(ctx.get(), *kinds);
  if (!r) return api::Error(x, 500, r.error());
  api::Success(x, boost::json::value_from(*r));
}

}  // namespace bk::handlers
