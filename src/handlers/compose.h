// Compose endpoints: thin wrappers over the compose store, runtime, build
// manager and action manager, and the compose event streams (followed logs,
// build output, action output). Failures of the store, runtime and managers
// answer 500 with their text; an unknown build task or action 404; a body
// that does not decode or names no known action 400; an action while another
// of the project runs 409.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::compose { class Store; class Runtime; class BuildManager; class ActionManager; }

namespace bk::handlers {

class ComposeHandler {
 public:
  using X = http::Exchange;
  ComposeHandler(compose::Store& store, compose::Runtime& runtime, compose::BuildManager& builds,
                 compose::ActionManager& actions)
      : store_(store), runtime_(runtime), builds_(builds), actions_(actions) {}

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
  void StartComposeAction(X& x);      // POST /compose/:name/actions {"action":"up|down|stop|restart|recreate|pull"}
  void StreamComposeAction(X& x);     // GET /compose/:name/actions/stream?taskId= (newest when absent)
  void StopComposeAction(X& x);       // POST /compose/:name/actions/stop?taskId=
  void GetComposeLogs(X& x);          // GET /compose/:name/logs
  void StreamComposeLogs(X& x);       // GET /compose/:name/logs/stream

 private:
  compose::Store& store_;
  compose::Runtime& runtime_;
  compose::BuildManager& builds_;
  compose::ActionManager& actions_;
};

}  // namespace bk::handlers
