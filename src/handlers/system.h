// The system-wide prune: stopped containers, unused networks, dangling
// images and unused volumes.
#pragma once

#include "http/exchange.h"
#include "http/layer.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class SystemHandler {
 public:
  using X = http::Exchange;
  explicit SystemHandler(docker::Engine& docker) : docker_(docker) {}

  void PruneSystem(X& x);  // POST /system/prune

 private:
  docker::Engine& docker_;
};

}  // namespace bk::handlers
