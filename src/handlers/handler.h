// DockerHandler: the one request-handler record. Every API endpoint is one of
// its methods; each reads its input, calls one service operation and writes
// the envelope. It holds the service objects and has no mutable fields after
// construction, so all request threads share one instance.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/router.h"

// Service objects, defined by their modules.
namespace bk::docker { class Service; }
namespace bk::compose { class Store; class Runtime; class BuildManager; }
namespace bk::platform { class Adapter; }
namespace bk::terminalaudit { class Store; struct Event; }

namespace bk::handlers {

class StorageHandler;
class HealthHandler;
class AccelerationHandler;
class SearchHandler;

class DockerHandler {
 public:
  using X = http::Exchange;

  // ---- containers, logs, stats, images, networks, volumes (docker) ----
  // One Docker engine service call each under the endpoint's deadline.
  // Service failures answer 500 with their text; a body that does not decode
  // answers 400 before the Engine is contacted. Query flags are true only
  // for the exact text "true".
  void CheckDockerStatus(X& x);    // GET /status (5 s) -> {"running": bool}
  void GetDockerInfo(X& x);        // GET /info (10 s)
  void GetStats(X& x);             // GET /stats (20 s): all running containers
  void ListContainers(X& x);       // GET /containers?all= (15 s, all defaults to true)
  void CreateContainer(X& x);      // POST /containers (30 s) -> {"id"}
  void InspectContainer(X& x);     // GET /containers/:id (15 s)
  void StartContainer(X& x);       // POST /containers/:id/start (30 s)
  void StopContainer(X& x);        // POST /containers/:id/stop (30 s)
  void RestartContainer(X& x);     // POST /containers/:id/restart (30 s)
  void PauseContainer(X& x);       // POST /containers/:id/pause (30 s)
  void UnpauseContainer(X& x);     // POST /containers/:id/unpause (30 s)
  void RemoveContainer(X& x);      // DELETE /containers/:id?force= (30 s)
  void GetContainerStats(X& x);    // GET /containers/:id/stats (15 s)
  void GetContainerLogs(X& x);     // GET /containers/:id/logs (30 s; follow=true is 400)
  void StreamContainerLogs(X& x);  // GET /containers/:id/logs/stream: "log" events
  void ListImages(X& x);           // GET /images (20 s)
  void InspectImage(X& x);         // GET /images/:id (15 s)
  void PullImage(X& x);            // POST /images/pull: "progress", "error", "complete" events
  void RemoveImage(X& x);          // DELETE /images/:id?force= (30 s)
  void ListNetworks(X& x);         // GET /networks (15 s)
  void CreateNetwork(X& x);        // POST /networks (20 s) -> {"id"}
  void RemoveNetwork(X& x);        // DELETE /networks/:id (20 s)
  void ConnectNetwork(X& x);       // POST /networks/:id/connect (20 s) -> {"connected":true}
  void DisconnectNetwork(X& x);    // POST /networks/:id/disconnect (20 s) -> {"connected":false}
  void ListVolumes(X& x);          // GET /volumes (15 s)
  void CreateVolume(X& x);         // POST /volumes (20 s): the Engine's volume record
  void RemoveVolume(X& x);         // DELETE /volumes/:name?force= (20 s)
  void PruneSystem(X& x);          // POST /system/prune (120 s)
  // The five lifecycle endpoints: 30 s, the path id, no data on success.
  using ContainerOp = bk::Status (docker::Service::*)(const ContextPtr&, const std::string&);
  void containerAction(X& x, ContainerOp op);

  // ---- terminal ----
  // GET /containers/:id/exec/ws: a shell in the container over a WebSocket
  // (at most 4 sessions per process, 2 hours each), recorded in the audit log.
  void ExecTerminal(X& x);
  // GET /terminal/audit: audit events, newest first (limit, containerId,
  // event, since).
  void TerminalAudit(X& x);
  // Appends an event to the audit log; a failure is only logged. Nothing
  // happens without a store.
  void auditTerminal(const ContextPtr& ctx, const terminalaudit::Event& e) const;
  // Ends the exec's process when it outlived its session; logs what it did.
  void endExec(const std::string& container, const std::string& exec_id) const;

  // ---- compose ----
  // Compose projects (store, runtime, build tasks). Failures of the store,
  // runtime and build manager answer 500 with their text; an unknown build
  // task 404; a body that does not decode 400.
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
  // Whether the docker CLI and its compose plugin can be used, and a message:
  // "docker CLI is not available", "docker compose plugin is not available"
  // or "available".
  std::pair<bool, std::string> composeHealth(const ContextPtr& ctx) const;

  // ---- service, mirrors, settings (platform) ----
  // One platform adapter call each. Failures answer 500 with the adapter's
  // text, except the three writing endpoints (mirrors, reload, settings),
  // which answer 400; a body that does not decode is 400 without a call.
  void ServiceStatus(X& x);        // GET /service/status (10 s)
  void StartDockerService(X& x);   // POST /service/start (30 s) -> {"running":true}
  void StopDockerService(X& x);    // POST /service/stop (30 s) -> {"running":false}
  void GetMirrors(X& x);           // GET /config/mirrors (10 s)
  void SetMirrors(X& x);           // PUT /config/mirrors (15 s) {"mirrors","insecureRegistries"}
  void ReloadConfig(X& x);         // POST /config/reload (30 s) -> {"reloaded":true}
  void PresetMirrors(X& x);        // GET /config/preset-mirrors (5 s)
  void GetSettings(X& x);          // GET /settings (10 s)
  void SetSettings(X& x);          // PUT /settings (15 s) {"dataRoot","autoStart","supported","message"}

  // ---- services held ----
  std::shared_ptr<docker::Service> docker;
  std::shared_ptr<compose::Store> compose;
  std::shared_ptr<compose::Runtime> runtime;
  std::shared_ptr<compose::BuildManager> builds;
  std::shared_ptr<terminalaudit::Store> audit;
  std::shared_ptr<platform::Adapter> platform;

  // ---- per-area handlers, built by the app ----
  std::shared_ptr<StorageHandler> storage;  // /storage/...
  std::shared_ptr<HealthHandler> health;    // /healthz
  // ---- areas with handler types of their own (built by the app) ----
  std::shared_ptr<SearchHandler> search;              // GET /registry/search
  std::shared_ptr<AccelerationHandler> acceleration;  // /acceleration/...
};

// Builds the handler and the service objects it owns: the compose runtime,
// the build-task manager and the terminal audit store. A missing compose
// store becomes one with an empty data directory.
std::shared_ptr<DockerHandler> NewDockerHandler(std::shared_ptr<docker::Service> docker,
                                                std::shared_ptr<platform::Adapter> platform,
                                                std::shared_ptr<compose::Store> compose);

// The value as a base-10 number that fits in 32 bits; the fallback for an
// empty text, a sign, blanks, letters, overflow or 0.
uint32_t parseUintQuery(std::string_view value, uint32_t fallback);

// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace bk::handlers
