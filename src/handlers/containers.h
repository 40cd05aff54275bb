// Container endpoints: the list, creation, inspection, the lifecycle
// actions and removal. One Docker Engine call each under the
// endpoint's deadline; Engine failures answer 500 with their text, a body
// that does not decode 400 before the Engine is contacted. Query flags are
// true only for the exact text "true".
#pragma once

#include <string>

#include "base/error.h"
#include "http/layer.h"
#include "http/exchange.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class ContainersHandler {
 public:
  using X = http::Exchange;
  explicit ContainersHandler(docker::Engine& docker) : docker_(docker) {}

  void ListContainers(X& x);    // GET /containers?all= (all defaults to true)
  void CreateContainer(X& x);   // POST /containers -> {"id"}
  void InspectContainer(X& x);  // GET /containers/:id
  void StartContainer(X& x);    // POST /containers/:id/start
  void StopContainer(X& x);     // POST /containers/:id/stop
  void RestartContainer(X& x);  // POST /containers/:id/restart
  void PauseContainer(X& x);    // POST /containers/:id/pause
  void UnpauseContainer(X& x);  // POST /containers/:id/unpause
  void RemoveContainer(X& x);   // DELETE /containers/:id?force=

 private:
  // The five lifecycle endpoints: the path id, no data on success.
  using ContainerOp = bk::Status (docker::Engine::*)(const ContextPtr&, const std::string&);
  void containerAction(X& x, ContainerOp op);

  docker::Engine& docker_;
};

}  // namespace bk::handlers
