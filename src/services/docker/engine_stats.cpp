// The statistics operations of the Engine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "base/thread.h"
#include "base/timefmt.h"
#include "services/docker/engine_calls.h"
#include "services/docker/engine.h"

namespace bk::docker {
namespace {

// One sample, not streamed and not one-shot: the Engine reads the figures
// twice about a second apart and sends the earlier reading as
// "precpu_stats", which the CPU share is computed against.
Result<docker::ContainerStats> Sample(EngineClient& c, const ContextPtr& ctx, const std::string& id) {
  auto doc = CallForObject(c, ctx, "GET", "/containers/" + Segment(id) + "/stats", {{"stream", "0"}});
  if (!doc) return Fail(doc.error());
  return mapContainerStats(*doc, timefmt::NowUnix());
}

}  // namespace

Result<docker::ContainerStats> Engine::ContainerStats(const ContextPtr& ctx, const std::string& id) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  return Sample(**c, ctx, id);
}

Result<DockerStats> Engine::AllContainerStats(const ContextPtr& ctx) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto list = GetList(**c, ctx, "/containers/json");
  if (!list) return Fail(list.error());
  std::vector<Container> entries = MapEach(*list, mapContainer);

  // Each sample takes the Engine about a second: they are taken side by
  // side, every worker on its own client, the samples kept in list order.
  std::vector<std::optional<docker::ContainerStats>> samples(entries.size());
  std::atomic<size_t> next{0};
  auto work = [&](EngineClient& client) {
    for (size_t i = next++; i < entries.size(); i = next++) {
      auto s = Sample(client, ctx, entries[i].ID);
      if (!s) continue;
      if (s->Name.empty()) s->Name = entries[i].Name;
      if (s->ID.empty()) s->ID = entries[i].ID;
      samples[i] = std::move(*s);
    }
  };
  std::vector<Thread> helpers;
  size_t workers = std::min(entries.size(), kMaxParallelSamples);
  for (size_t k = 1; k < workers; ++k) {
    std::shared_ptr client((*c)->Sibling());
    auto helper = Thread::Start([&work, client] { work(*client); });
    if (!helper) break;  // no thread to be had: the workers there are share the list
    helpers.push_back(std::move(*helper));
  }
  work(**c);
  for (auto& t : helpers) t.join();

  std::vector<docker::ContainerStats> kept;
  for (auto& s : samples) {
    if (s) kept.push_back(std::move(*s));
  }
  return buildDockerStats(std::move(kept), timefmt::NowUnixMillis());
}

}  // namespace bk::docker
