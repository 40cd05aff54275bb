// The volume endpoints.
#pragma once

#include "http/exchange.h"
#include "http/layer.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class VolumesHandler {
 public:
  using X = http::Exchange;
  explicit VolumesHandler(docker::Engine& docker) : docker_(docker) {}

  void ListVolumes(X& x);   // GET /volumes
  void CreateVolume(X& x);  // POST /volumes: the Engine's volume record
  void RemoveVolume(X& x);  // DELETE /volumes/:name?force=

 private:
  docker::Engine& docker_;
};

}  // namespace bk::handlers
