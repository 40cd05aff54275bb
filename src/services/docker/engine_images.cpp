// The image operations of the engine service, pulls included.
#include "base/strings.h"
#include "services/docker/engine_calls.h"
#include "services/docker/engine.h"

namespace bk::docker {

Result<std::vector<docker::Image>> Engine::ListImages(const ContextPtr& ctx) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto list = GetList(**c, ctx, "/images/json", {{"all", "1"}});
  if (!list) return Fail(list.error());
  return MapEach(*list, mapImage);
}

Result<ImageDetail> Engine::InspectImage(const ContextPtr& ctx, const std::string& id) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto doc = CallForObject(**c, ctx, "GET", "/images/" + Segment(id) + "/json");
  if (!doc) return Fail(doc.error());
  return mapImageDetail(*doc);
}

bk::Status Engine::PullImage(const ContextPtr& ctx, const std::string& image, const std::string& tag,
                              const PullCallback& cb) {
  // A blank image fails before connecting. pullReference combines image and tag, and
  // SplitReference then splits the result into fromImage and tag.
  if (str::TrimSpace(image).empty()) return Fail("image is required", ErrorKind::kInvalid);
  std::string ref = pullReference(image, tag);
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto [name, ref_tag] = SplitReference(ref);
  auto body = (*c)->Stream(ctx, "POST", "/images/create", {{"fromImage", name}, {"tag", ref_tag}});
  if (!body) return Fail(body.error());

  std::map<std::string, PullLayerProgress> layers;
  // ReadPullProgress fills layers as progress arrives. The body is closed before the status is
  // checked, on every path.
  auto st = ReadPullProgress(**body, ref_tag, layers, cb);
  (*body)->Close();
  if (!st) {
    // A read that failed because the context ended reports the context's error.
    if (auto e = ctx->Err()) return Fail(*e);
    return st;
  }
  // The "complete" event is sent only after a successful pull and takes over the gathered layers.
  if (cb) cb("complete", PullCompleteEvent(ref, std::move(layers)));
  return {};
}

bk::Status Engine::RemoveImage(const ContextPtr& ctx, const std::string& id, bool force) {
  Query q;
  if (force) q.emplace_back("force", "1");
  return ConnectAndCall(ctx, "DELETE", "/images/" + Segment(id), q);
}

}  // namespace bk::docker
