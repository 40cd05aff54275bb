/*
 * Image endpoints. List, inspect and remove are single Engine calls under fixed deadlines. The
 * pull forwards the Engine's progress to the client as an event stream and cancels the Engine
 * request once the client is gone.
 */
#include "handlers/images.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "http/event_stream.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kListImagesTimeout = 20s;
constexpr auto kInspectImageTimeout = 15s;
constexpr auto kRemoveImageTimeout = 30s;

}  // namespace


void ImagesHandler::ListImages(X& x) {
  CallContext ctx(x, kListImagesTimeout);
  auto list = docker_.ListImages(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void ImagesHandler::InspectImage(X& x) {
  CallContext ctx(x, kInspectImageTimeout);
  auto detail = docker_.InspectImage(ctx.get(), x.Param("id"));
  if (!detail) return api::Error(x, 500, detail.error());
  api::Success(x, boost::json::value_from(*detail));
}

void ImagesHandler::RemoveImage(X& x) {
  CallContext ctx(x, kRemoveImageTimeout);
  auto st = docker_.RemoveImage(ctx.get(), x.Param("id"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void ImagesHandler::PullImage(X& x) {
  auto req = DecodeBody<PullRequest>(x);
  // Checked before the stream opens, while a plain 400 envelope can still be written.
  if (!req) return api::Error(x, 400, req.error());

  http::EventStream stream(x, /*pull_headers_only=*/true);
  // Sends the headers now, so the client sees the stream open before the Engine answers.
  x.res.Flush();
  ContextPtr ctx = StreamContext(x);
  auto st = docker_.PullImage(ctx, req->Image, req->Tag, [&](std::string_view name, const docker::PullProgressEvent& ev) {
    // A client that is gone ends the Engine request at once.
    if (!stream.Send(name, boost::json::value_from(ev))) ctx->Cancel();
  });
  // The pull's failure is reported whether or not the client is still there.
  if (!st) stream.SendError(st.error().message);
  // Cancels the stream context on every exit, whether the pull finished, failed or was cut short.
  ctx->Cancel();
}

}  // namespace bk::handlers
