// The connection operations of the engine service.
#include "services/docker/engine.h"

#include "base/json.h"
#include "services/docker/engine_calls.h"

namespace bk::docker {

using boost::json::object;

// The reachability result is reduced to a single boolean, and any error detail is dropped.
object Engine::Status(const ContextPtr& ctx) {
  object o;
  o["running"] = static_cast<bool>(Reachable(ctx));
  return o;
}

// The lambda given to pings_.Get connects and pings. It keeps only whether that succeeded,
// discarding the client, and a failure's error is passed on unchanged.
bk::Status Engine::Reachable(const ContextPtr& ctx) {
  auto pinged = pings_.Get(ctx, [](const ContextPtr& c) -> Result<bool> {
    auto client = ConnectAndPing(c);
    if (!client) return Fail(client.error());
    return true;
  });
  if (!pinged) return Fail(pinged.error());
  return {};
}

// Opens its own connection rather than going through pings_, then copies a fixed set of /info
// fields under camel-case keys; fields outside that set are not passed on.
Result<object> Engine::Info(const ContextPtr& ctx) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto doc = CallForObject(**c, ctx, "GET", "/info");
  if (!doc) return Fail(doc.error());
  object o;
  o["containers"] = json::GetInt(*doc, "Containers");
  o["containersRunning"] = json::GetInt(*doc, "ContainersRunning");
  o["containersPaused"] = json::GetInt(*doc, "ContainersPaused");
  o["containersStopped"] = json::GetInt(*doc, "ContainersStopped");
  o["images"] = json::GetInt(*doc, "Images");
  o["serverVersion"] = json::GetString(*doc, "ServerVersion");
  o["operatingSystem"] = json::GetString(*doc, "OperatingSystem");
  o["architecture"] = json::GetString(*doc, "Architecture");
  o["ncpu"] = json::GetInt(*doc, "NCPU");
  o["memTotal"] = json::GetInt(*doc, "MemTotal");
  o["dockerRootDir"] = json::GetString(*doc, "DockerRootDir");
  return o;
}

}  // namespace bk::docker
