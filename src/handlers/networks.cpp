// Network, volume and system prune endpoints.
#include <chrono>
#include <string>

#include "common/api/response.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "services/docker/service.h"

namespace bk::handlers {

using std::chrono::seconds;

namespace {

// The "containerId" of a connect or disconnect body.
Result<std::string> DecodeContainerId(const http::Exchange& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return Fail(body.error());
  std::string id;
  if (auto st = json::Read(*body, "containerId", id); !st) return Fail(st.error());
  return id;
}

}  // namespace

void DockerHandler::ListNetworks(X& x) {
  CallContext ctx(x, seconds(15));
  auto list = docker->ListNetworks(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, ArrayOf(*list));
}

void DockerHandler::CreateNetwork(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  auto req = docker::CreateNetworkRequest::FromJSON(*body);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, seconds(20));
  auto created = docker->CreateNetwork(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void DockerHandler::RemoveNetwork(X& x) {
  CallContext ctx(x, seconds(20));
  auto st = docker->RemoveNetwork(ctx.get(), x.Param("id"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void DockerHandler::ConnectNetwork(X& x) {
  auto container = DecodeContainerId(x);
  if (!container) return api::Error(x, 400, container.error());
  CallContext ctx(x, seconds(20));
  auto st = docker->ConnectContainerToNetwork(ctx.get(), x.Param("id"), *container);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", true));
}

void DockerHandler::DisconnectNetwork(X& x) {
  auto container = DecodeContainerId(x);
  if (!container) return api::Error(x, 400, container.error());
  CallContext ctx(x, seconds(20));
  auto st = docker->DisconnectContainerFromNetwork(ctx.get(), x.Param("id"), *container);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", false));
}

void DockerHandler::ListVolumes(X& x) {
  CallContext ctx(x, seconds(15));
  auto list = docker->ListVolumes(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, ArrayOf(*list));
}

void DockerHandler::CreateVolume(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  auto req = docker::CreateVolumeRequest::FromJSON(*body);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, seconds(20));
  auto created = docker->CreateVolume(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void DockerHandler::RemoveVolume(X& x) {
  CallContext ctx(x, seconds(20));
  auto st = docker->RemoveVolume(ctx.get(), x.Param("name"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void DockerHandler::PruneSystem(X& x) {
  CallContext ctx(x, seconds(120));
  auto r = docker->PruneSystem(ctx.get());
  if (!r) return api::Error(x, 500, r.error());
  api::Success(x, r->ToJSON());
}

}  // namespace bk::handlers
