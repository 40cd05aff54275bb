/*
 * Serves the volume endpoints by handing each request to the docker Engine under its own deadline
 * and wrapping the answer in the API envelope. Each method makes a CallContext from the exchange
 * before the Engine call and turns any Engine failure into a 500 envelope.
 */
#include "handlers/volumes.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kListVolumesTimeout = 15s;
constexpr auto kCreateVolumeTimeout = 20s;
constexpr auto kRemoveVolumeTimeout = 20s;

}  // namespace

void VolumesHandler::ListVolumes(X& x) {
  CallContext ctx(x, kListVolumesTimeout);
  auto list = docker_.ListVolumes(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void VolumesHandler::CreateVolume(X& x) {
  auto req = DecodeBody<docker::CreateVolumeRequest>(x);
  // A body that does not decode is the client's fault: 400, and the Engine is never called.
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kCreateVolumeTimeout);
  auto created = docker_.CreateVolume(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void VolumesHandler::RemoveVolume(X& x) {
  CallContext ctx(x, kRemoveVolumeTimeout);
  auto st = docker_.RemoveVolume(ctx.get(), x.Param("name"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

}  // namespace bk::handlers
