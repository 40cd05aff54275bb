// Image endpoints: list, inspect, remove, and the pull as an event stream.
#include <chrono>
#include <string>

#include "common/api/response.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "handlers/stream.h"
#include "services/docker/service.h"

namespace bk::handlers {

using std::chrono::seconds;

void DockerHandler::ListImages(X& x) {
  CallContext ctx(x, seconds(20));
  auto list = docker->ListImages(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, ArrayOf(*list));
}

void DockerHandler::InspectImage(X& x) {
  CallContext ctx(x, seconds(15));
  auto detail = docker->InspectImage(ctx.get(), x.Param("id"));
  if (!detail) return api::Error(x, 500, detail.error());
  api::Success(x, detail->ToJSON());
}

void DockerHandler::RemoveImage(X& x) {
  CallContext ctx(x, seconds(30));
  auto st = docker->RemoveImage(ctx.get(), x.Param("id"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void DockerHandler::PullImage(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  std::string image, tag;
  if (auto st = json::Read(*body, "image", image); !st) return api::Error(x, 400, st.error());
  if (auto st = json::Read(*body, "tag", tag); !st) return api::Error(x, 400, st.error());

  EventStream stream(x, /*pull_headers_only=*/true);
  x.res.Flush();
  ContextPtr ctx = StreamContext(x);
  auto st = docker->PullImage(ctx, image, tag, [&](std::string_view name, const docker::PullProgressEvent& ev) {
    // A client that is gone ends the Engine request at once.
    if (!stream.Send(name, ev.ToJSON())) ctx->Cancel();
  });
  // The pull's failure is reported whether or not the client is still there.
  if (!st) stream.SendError(st.error().message);
  ctx->Cancel();
}

}  // namespace bk::handlers
