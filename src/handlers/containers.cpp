// Container endpoints: engine status and summary, the container list and
// lifecycle, logs (as text and as a followed event stream) and statistics.
#include <chrono>
#include <string>

#include "common/api/response.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "handlers/stream.h"
#include "services/docker/service.h"

namespace bk::handlers {

using std::chrono::seconds;

void DockerHandler::CheckDockerStatus(X& x) {
  CallContext ctx(x, seconds(5));
  api::Success(x, docker->Status(ctx.get()));
}

void DockerHandler::GetDockerInfo(X& x) {
  CallContext ctx(x, seconds(10));
  auto info = docker->Info(ctx.get());
  if (!info) return api::Error(x, 500, info.error());
  api::Success(x, std::move(*info));
}

void DockerHandler::GetStats(X& x) {
  CallContext ctx(x, seconds(20));
  auto stats = docker->AllContainerStats(ctx.get());
  if (!stats) return api::Error(x, 500, stats.error());
  api::Success(x, stats->ToJSON());
}

void DockerHandler::ListContainers(X& x) {
  CallContext ctx(x, seconds(15));
  auto list = docker->ListContainers(ctx.get(), QueryFlag(x, "all", true));
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, ArrayOf(*list));
}

void DockerHandler::CreateContainer(X& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return api::Error(x, 400, body.error());
  auto req = docker::CreateContainerRequest::FromJSON(*body);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, seconds(30));
  auto created = docker->CreateContainer(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void DockerHandler::InspectContainer(X& x) {
  CallContext ctx(x, seconds(15));
  auto detail = docker->InspectContainer(ctx.get(), x.Param("id"));
  if (!detail) return api::Error(x, 500, detail.error());
  api::Success(x, detail->ToJSON());
}

void DockerHandler::containerAction(X& x, ContainerOp op) {
  CallContext ctx(x, seconds(30));
  auto st = ((*docker).*op)(ctx.get(), x.Param("id"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void DockerHandler::StartContainer(X& x) { containerAction(x, &docker::Service::StartContainer); }
void DockerHandler::StopContainer(X& x) { containerAction(x, &docker::Service::StopContainer); }
void DockerHandler::RestartContainer(X& x) { containerAction(x, &docker::Service::RestartContainer); }
void DockerHandler::PauseContainer(X& x) { containerAction(x, &docker::Service::PauseContainer); }
void DockerHandler::UnpauseContainer(X& x) { containerAction(x, &docker::Service::UnpauseContainer); }

void DockerHandler::RemoveContainer(X& x) {
  CallContext ctx(x, seconds(30));
  auto st = docker->RemoveContainer(ctx.get(), x.Param("id"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void DockerHandler::GetContainerStats(X& x) {
  CallContext ctx(x, seconds(15));
  auto stats = docker->ContainerStats(ctx.get(), x.Param("id"));
  if (!stats) return api::Error(x, 500, stats.error());
  api::Success(x, stats->ToJSON());
}

void DockerHandler::GetContainerLogs(X& x) {
  if (QueryFlag(x, "follow")) {
    return api::ErrorMessage(x, 400, "follow log streaming is not supported by this endpoint yet");
  }
  CallContext ctx(x, seconds(30));
  // The text goes out as it is read: one request holds a fixed buffer
  // whatever the size of the log.
  api::StringEnvelope out(x);
  auto st = docker->ContainerLogs(ctx.get(), x.Param("id"), x.req.QueryOr("tail", "200"),
                                  x.req.QueryOr("since", ""), x.req.QueryOr("until", ""),
                                  QueryFlag(x, "timestamps"), false, [&out](std::string_view piece) -> bk::Status {
                                    if (!out.Append(piece)) return Fail("the client went away");
                                    return {};
                                  });
  if (!st) return out.Fail(500, st.error());
  out.Finish();
}

void DockerHandler::StreamContainerLogs(X& x) {
  EventStream stream(x);
  x.res.Flush();  // the client sees the stream open before the Engine answers
  ContextPtr ctx = StreamContext(x);
  auto on_line = [&](const docker::LogStreamEvent& e) {
    // A client that is gone ends the Engine request at once.
    if (!stream.Send("log", e.ToJSON())) ctx->Cancel();
  };
  auto st = docker->StreamContainerLogs(ctx, x.Param("id"), x.req.QueryOr("tail", "100"),
                                        x.req.QueryOr("since", ""), x.req.QueryOr("until", ""),
                                        QueryFlag(x, "timestamps"), on_line);
  if (!st && !ctx->Done()) stream.SendError(st.error().message);
  ctx->Cancel();
}

}  // namespace bk::handlers
