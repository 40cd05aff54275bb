#include "handlers/networks.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "services/docker/service.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kListNetworksTimeout = 15s;
constexpr auto kCreateNetworkTimeout = 20s;
constexpr auto kRemoveNetworkTimeout = 20s;
constexpr auto kConnectNetworkTimeout = 20s;
constexpr auto kDisconnectNetworkTimeout = 20s;
constexpr auto kListVolumesTimeout = 15s;
constexpr auto kCreateVolumeTimeout = 20s;
constexpr auto kRemoveVolumeTimeout = 20s;
constexpr auto kPruneSystemTimeout = 120s;

// The "containerId" of a connect or disconnect body.
Result<std::string> DecodeContainerId(const http::Exchange& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return Fail(body.error());
  std::string id;
  if (auto st = json::Read(*body, "containerId", id); !st) return Fail(st.error());
  return id;
}

// The "kinds" query of a prune: a comma-separated list of containers,
// images, networks and volumes; without it, all four. An empty or unknown
// name is refused.
std::optional<docker::PruneKinds> DecodePruneKinds(const http::Exchange& x) {
  auto list = x.req.Query("kinds");
  if (!list) return docker::PruneKinds{};
  docker::PruneKinds k{false, false, false, false};
  std::string_view rest = *list;
  while (true) {
    auto comma = rest.find(',');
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

void NetworksHandler::ListNetworks(X& x) {
  CallContext ctx(x, kListNetworksTimeout);
  auto list = docker_.ListNetworks(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void NetworksHandler::CreateNetwork(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  auto req = docker::CreateNetworkRequest::FromJSON(*body);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kCreateNetworkTimeout);
  auto created = docker_.CreateNetwork(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void NetworksHandler::RemoveNetwork(X& x) {
  CallContext ctx(x, kRemoveNetworkTimeout);
  auto st = docker_.RemoveNetwork(ctx.get(), x.Param("id"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void NetworksHandler::ConnectNetwork(X& x) {
  auto container = DecodeContainerId(x);
  if (!container) return api::Error(x, 400, container.error());
  CallContext ctx(x, kConnectNetworkTimeout);
  auto st = docker_.ConnectContainerToNetwork(ctx.get(), x.Param("id"), *container);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", true));
}

void NetworksHandler::DisconnectNetwork(X& x) {
  auto container = DecodeContainerId(x);
  if (!container) return api::Error(x, 400, container.error());
  CallContext ctx(x, kDisconnectNetworkTimeout);
  auto st = docker_.DisconnectContainerFromNetwork(ctx.get(), x.Param("id"), *container);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", false));
}

void NetworksHandler::ListVolumes(X& x) {
  CallContext ctx(x, kListVolumesTimeout);
  auto list = docker_.ListVolumes(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void NetworksHandler::CreateVolume(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  auto req = docker::CreateVolumeRequest::FromJSON(*body);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kCreateVolumeTimeout);
  auto created = docker_.CreateVolume(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void NetworksHandler::RemoveVolume(X& x) {
  CallContext ctx(x, kRemoveVolumeTimeout);
  auto st = docker_.RemoveVolume(ctx.get(), x.Param("name"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void NetworksHandler::PruneSystem(X& x) {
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
