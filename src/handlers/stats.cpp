/*
 * Serves container statistics. The engine lists the running containers and the sampler supplies
 * their figures, either all at once, for one container, or in a loop that sends them as events
 * until the stream's context ends. A single container the sampler has no reading for falls back to
 * the engine's own answer.
 */
#include "handlers/stats.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "handlers/common.h"
#include "http/envelope.h"
#include "http/event_stream.h"
#include "services/docker/engine.h"
#include "services/docker/stats_sampler.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatsTimeout = 20s;
constexpr auto kContainerStatsTimeout = 15s;
// The pause between stream events, counted after each send.
constexpr auto kStreamEvery = 2s;

// Every running container's figures from the sampler.
Result<docker::DockerStats> AllStats(docker::Engine& docker, docker::StatsSampler& sampler, const ContextPtr& ctx) {
  auto running = docker.ListContainers(ctx, false);
  if (!running) return Fail(running.error());
  return sampler.All(ctx, *running);
}

}  // namespace

void StatsHandler::GetStats(X& x) {
  CallContext ctx(x, kStatsTimeout);
  auto stats = AllStats(docker_, sampler_, ctx.get());
  if (!stats) return api::Error(x, 500, stats.error());
  api::Success(x, boost::json::value_from(*stats));
}

void StatsHandler::GetContainerStats(X& x) {
  CallContext ctx(x, kContainerStatsTimeout);
  std::string id = x.Param("id");
  auto kept = sampler_.One(ctx.get(), id);
  if (!kept) return api::Error(x, 500, kept.error());
  // One returns an error (answered 500) or an optional. An empty optional falls through to the
  // engine.
  if (*kept) return api::Success(x, boost::json::value_from(**kept));
  // Not a running container the sampler watches (a stopped one, or an
  // unknown name): the Engine's own answer.
  auto stats = docker_.ContainerStats(ctx.get(), id);
  if (!stats) return api::Error(x, 500, stats.error());
  api::Success(x, boost::json::value_from(*stats));
}

void StatsHandler::StreamStats(X& x) {
  http::EventStream stream(x);
  // The headers are flushed at once so the client sees the stream open before the first round,
  // which can take up to 20 s.
  x.res.Flush();
  ContextPtr ctx = StreamContext(x);
  std::string data;
  while (!ctx->Done()) {
    // Each round gets its own 20 s deadline under the stream's context and is cancelled right
    // after.
    auto call = Context::WithTimeout(ctx, kStatsTimeout);
    auto stats = AllStats(docker_, sampler_, call);
    call->Cancel();
    // If the client leaves during a round, no event is sent, not even an error.
    if (ctx->Done()) break;
    bool sent = false;
    if (stats) {
      data = json::Marshal(boost::json::value_from(*stats));
      sent = stream.AddJSON("stats", data) && stream.Flush();
    } else {
      sent = stream.SendError(stats.error().message);
    }
    // The loop ends when a send fails or when WaitFor returns true, which it takes as the stream's
    // context having finished.
    if (!sent || ctx->WaitFor(kStreamEvery)) break;
  }
}

}  // namespace bk::handlers
