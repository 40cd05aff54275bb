// Creating a container: the front end's request body and the Engine create
// body built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "services/docker/containers.h"
#include "services/docker/fields.h"

namespace bk::docker {

struct VolumeMount {
  std::string HostPath, ContainerPath, Mode;  // "hostPath", "containerPath", "mode" ("rw" when empty)
};

struct CreateContainerRequest {
  std::string Name, Image;                 // "name", "image"
  std::vector<PortMapping> Ports;          // "ports"
  OptStringList Env;                       // "env"
  std::vector<VolumeMount> Volumes;        // "volumes"
  std::string NetworkMode, RestartPolicy;  // "networkMode", "restartPolicy" ("unless-stopped" when empty)
  OptStringList Command, Entrypoint;       // "command", "entrypoint"
  std::string WorkingDir;                  // "workingDir"
  bool Privileged = false;                 // "privileged"
  int64_t Memory = 0, CPUShares = 0;       // "memory", "cpuShares"
  OptStringMap Labels;                     // "labels"
};

// The Engine create body: configuration with "HostConfig" inside. Volumes
// without a host or container path are left out; of two ports with the same
// number and protocol the later one wins.
boost::json::object buildCreateBody(const CreateContainerRequest& req);

}  // namespace bk::docker
