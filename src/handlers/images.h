// Image endpoints: list, inspect, remove, and the pull as an event stream.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class ImagesHandler {
 public:
  using X = http::Exchange;
  explicit ImagesHandler(docker::Engine& docker) : docker_(docker) {}

  void ListImages(X& x);    // GET /images
  void InspectImage(X& x);  // GET /images/:id
  void PullImage(X& x);     // POST /images/pull: "progress", "error", "complete" events
  void RemoveImage(X& x);   // DELETE /images/:id?force=

 private:
  docker::Engine& docker_;
};

}  // namespace bk::handlers
