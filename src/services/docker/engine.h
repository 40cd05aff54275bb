// The Docker Engine as the back end uses it: every Engine operation it needs,
// mapped into the records of containers.h, logs.h, stats.h, images.h,
// pull.h, networks.h, volumes.h and prune.h. It holds no state: each
// operation opens its own Engine client from the environment, pings the
// Engine, makes its calls and releases the client on every way out. All
// operations take the caller's context first; Engine errors pass up
// unchanged.
//
// The operations are defined by resource: engine.cpp (connection),
// engine_containers.cpp (containers and their logs), engine_stats.cpp,
// engine_images.cpp (images and pulls), engine_networks.cpp (networks,
// volumes, prune).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/coalesced.h"
#include "base/context.h"
#include "base/error.h"
#include "services/docker/container_create.h"
#include "services/docker/containers.h"
#include "services/docker/images.h"
#include "services/docker/logs.h"
#include "services/docker/networks.h"
#include "services/docker/prune.h"
#include "services/docker/pull.h"
#include "services/docker/stats.h"
#include "services/docker/stdcopy.h"
#include "services/docker/volumes.h"

namespace bk::docker {

class Engine {
 public:
  // Receives each log line of a followed log.
  using LogCallback = std::function<void(const LogStreamEvent&)>;
  // Receives each pull event: its name ("progress", "error", "complete")
  // and its payload.
  using PullCallback = docker::PullCallback;

  // ---- connection ----
  // {"running": true} when the Engine answers a ping, else {"running": false}.
  boost::json::object Status(const ContextPtr& ctx);
  // Nothing when the Engine answers a ping, else why it does not (the
  // connection error's text).
  bk::Status Reachable(const ContextPtr& ctx);
  // The Engine's summary: containers, containersRunning, containersPaused,
  // containersStopped, images, serverVersion, operatingSystem, architecture,
  // ncpu, memTotal, dockerRootDir.
  Result<boost::json::object> Info(const ContextPtr& ctx);

  // ---- containers ----
  Result<std::vector<Container>> ListContainers(const ContextPtr& ctx, bool all);
  Result<ContainerDetail> InspectContainer(const ContextPtr& ctx, const std::string& id);
  // {"id": new id}; "image is required" for a blank image (no Engine call).
  Result<boost::json::object> CreateContainer(const ContextPtr& ctx, const CreateContainerRequest& req);
  bk::Status StartContainer(const ContextPtr& ctx, const std::string& id);
  bk::Status StopContainer(const ContextPtr& ctx, const std::string& id);     // 10 s grace period
  bk::Status RestartContainer(const ContextPtr& ctx, const std::string& id);  // 10 s grace period
  bk::Status PauseContainer(const ContextPtr& ctx, const std::string& id);
  bk::Status UnpauseContainer(const ContextPtr& ctx, const std::string& id);
  bk::Status RemoveContainer(const ContextPtr& ctx, const std::string& id, bool force);

  // ---- logs and stats ----
  // The log as one text, stdout and stderr in arrival order, handed to
  // sink piece by piece as it is read (a sink error stops the reading). An
  // error before the first piece means nothing was read.
  bk::Status ContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                           const std::string& since, const std::string& until, bool timestamps, bool follow,
                           const ChunkSink& sink);
  // Follows the log, handing each line to cb on this thread, until the
  // Engine ends the stream (no error), the context ends or a read fails.
  // before_wait (may be empty) runs whenever every line that had arrived
  // was handed over and the next has to be waited for.
  bk::Status StreamContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                                 const std::string& since, const std::string& until, bool timestamps,
                                 const LogCallback& cb, const std::function<void()>& before_wait = {});
  // One sample, not streamed: the Engine takes two readings about a second
  // apart, so that the CPU share covers that second.
  Result<docker::ContainerStats> ContainerStats(const ContextPtr& ctx, const std::string& id);
  // One sample of every running container, in list order; containers whose
  // sample fails are left out. The samples are taken at the same time, at
  // most kMaxParallelSamples at once, each on its own Engine connection.
  Result<DockerStats> AllContainerStats(const ContextPtr& ctx);
  static constexpr size_t kMaxParallelSamples = 8;

  // ---- images ----
  Result<std::vector<docker::Image>> ListImages(const ContextPtr& ctx);
  Result<ImageDetail> InspectImage(const ContextPtr& ctx, const std::string& id);
  // Pulls image (with tag, see pullReference), handing events to cb on this
  // thread; ends with "complete" after a clean end of the Engine's stream.
  bk::Status PullImage(const ContextPtr& ctx, const std::string& image, const std::string& tag,
                       const PullCallback& cb);
  bk::Status RemoveImage(const ContextPtr& ctx, const std::string& id, bool force);

  // ---- networks, volumes, prune ----
  Result<std::vector<docker::Network>> ListNetworks(const ContextPtr& ctx);
  Result<boost::json::object> CreateNetwork(const ContextPtr& ctx, const CreateNetworkRequest& req);
  bk::Status RemoveNetwork(const ContextPtr& ctx, const std::string& id);
  bk::Status ConnectContainerToNetwork(const ContextPtr& ctx, const std::string& network,
                                       const std::string& container);
  // The containers (any state) and networks labelled as parts of the compose
  // project (com.docker.compose.project), one line each: "container NAME
  // (STATE)", "network NAME". Empty when the Engine holds none.
  Result<std::vector<std::string>> ComposeProjectResources(const ContextPtr& ctx, const std::string& project);
  bk::Status DisconnectContainerFromNetwork(const ContextPtr& ctx, const std::string& network,
                                            const std::string& container);
  Result<std::vector<docker::Volume>> ListVolumes(const ContextPtr& ctx);
  // The Engine's own volume record (its key names).
  Result<boost::json::object> CreateVolume(const ContextPtr& ctx, const CreateVolumeRequest& req);
  bk::Status RemoveVolume(const ContextPtr& ctx, const std::string& name, bool force);
  // Containers, images, networks and volumes prune (those of `kinds`), in
  // that order; the first failure stops the sequence. Kinds not asked for
  // count 0.
  Result<PruneResult> PruneSystem(const ContextPtr& ctx, const PruneKinds& kinds = {});

 private:
  // Lists (without and with stopped containers) and pings asked for while
  // one is under way share the next Engine call (base/coalesced.h): many
  // pages watching one Engine cost it about one call at a time.
  Coalesced<std::vector<Container>> lists_[2];
  Coalesced<bool> pings_;
};

}  // namespace bk::docker
