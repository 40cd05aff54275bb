// The statistics of containers: all running ones at once, one container,
// and all of them streamed as server-sent events every two seconds. The
// figures come from the sampler, which keeps a stream of readings per
// running container while anyone watches.
#pragma once

#include "http/layer.h"
#include "http/router.h"

namespace bk::docker {
class Engine;
class StatsSampler;
}  // namespace bk::docker

namespace bk::handlers {

class StatsHandler {
 public:
  using X = http::Exchange;
  StatsHandler(docker::Engine& docker, docker::StatsSampler& sampler) : docker_(docker), sampler_(sampler) {}

  void GetStats(X& x);           // GET /stats: every running container
  void GetContainerStats(X& x);  // GET /containers/:id/stats
  // GET /stats/stream: a "stats" event (the record of GET /stats) every two
  // seconds; an "error" event when the Engine cannot be asked, and the
  // stream goes on.
  void StreamStats(X& x);

 private:
  docker::Engine& docker_;
  docker::StatsSampler& sampler_;
};

}  // namespace bk::handlers
