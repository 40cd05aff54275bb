#include "handlers/networks.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kListNetworksTimeout = 15s;
constexpr auto kCreateNetworkTimeout = 20s;
constexpr auto kRemoveNetworkTimeout = 20s;
constexpr auto kConnectNetworkTimeout = 20s;
constexpr auto kDisconnectNetworkTimeout = 20s;

// The "containerId" of a connect or disconnect body.
Result<std::string> DecodeContainerId(const http::Exchange& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return Fail(body.error());
  std::string id;
  if (auto st = json::Read(*body, "containerId", id); !st) return Fail(st.error());
  return id;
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

}  // namespace bk::handlers
