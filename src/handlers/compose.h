// Compose endpoints: thin wrappers over the compose store, runtime and build
// manager, and the two compose event streams (followed logs, build output).
// Failures of the store, runtime and build manager answer 500 with their
// text; an unknown build task 404; a body that does not decode 400.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::compose { class Store; class Runtime; class BuildManager; }

namespace bk::handlers {

class ComposeHandler {
 public:
  using X = http::Exchange;
  ComposeHandler(compose::Store& store, compose::Runtime& runtime, compose::BuildManager& builds)
      : store_(store), runtime_(runtime), builds_(builds) {}

  void ListComposeProjects(X& x);     // GET /compose
  void CreateComposeProject(X& x);    // POST /compose
  void ImportComposeProject(X& x);    // POST /compose/import
  void ValidateComposeProject(X& x);  // POST /compose/validate (400 with the reason when not valid)
  void GetComposeProject(X& x);       // GET /compose/:name
  void UpdateComposeProject(X& x);    // PUT /compose/:name
  void DeleteComposeProject(X& x);    // DELETE /compose/:name?deleteVolumes=true
  void StartComposeProject(X& x);     // POST /compose/:name/start
  void StopComposeProject(X& x);      // POST /compose/:name/stop
  void RestartComposeProject(X& x);   // POST /compose/:name/restart?recreate=true
  void BuildComposeProject(X& x);     // POST /compose/:name/build
  void StreamComposeBuild(X& x);      // GET /compose/:name/build/stream?taskId=
  void StopComposeBuild(X& x);        // POST /compose/:name/build/stop?taskId=
  void GetComposeLogs(X& x);          // GET /compose/:name/logs
  void StreamComposeLogs(X& x);       // GET /compose/:name/logs/stream

 private:
  compose::Store& store_;
  compose::Runtime& runtime_;
  compose::BuildManager& builds_;
};

}  // namespace bk::handlers
