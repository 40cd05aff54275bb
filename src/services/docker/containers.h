// Containers as the front end reads them: the list entry and the inspect
// detail, built from the Engine's documents. Each record turns into JSON
// with boost::json::value_from (keys in field order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "services/docker/fields.h"

namespace bk::docker {

struct PortMapping {
  std::string IP;            // "ip", omitted when empty
  uint16_t PrivatePort = 0;  // "privatePort"
  uint16_t PublicPort = 0;   // "publicPort", omitted when 0
  std::string Type;          // "type"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PortMapping& v);

struct MountInfo {
  std::string Type, Source, Destination, Mode;  // "type", "source", "destination", "mode"
  bool RW = false;                              // "rw"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MountInfo& v);

// One entry of the container list. Lists are [] when empty; labels as the
// Engine gave them (null when it sent none).
struct Container {
  std::string ID, Name, Image, ImageID, Status, State;  // "id", "name", "image", "imageId", "status", "state"
  int64_t Created = 0;                                  // "created", Unix seconds
  std::vector<PortMapping> Ports;                       // "ports"
  std::vector<std::string> Networks;                    // "networks": network names
  std::vector<MountInfo> Mounts;                        // "mounts"
  OptStringMap Labels;                                  // "labels"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Container& v);

struct ContainerStateDetail {
  std::string Status;                                        // "status"
  bool Running = false, Paused = false, Restarting = false;  // "running", "paused", "restarting"
  int64_t Pid = 0;                                           // "pid"
  std::string StartedAt, FinishedAt;                         // "startedAt", "finishedAt"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerStateDetail& v);

struct ContainerConfigDetail {
  OptStringList Env, Cmd, Entrypoint;  // "env", "cmd", "entrypoint": null when absent
  std::string WorkingDir;              // "workingDir"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerConfigDetail& v);

struct ContainerHostConfigDetail {
  std::string RestartPolicy;          // "restartPolicy": the policy's name
  bool Privileged = false;            // "privileged"
  int64_t Memory = 0, CPUShares = 0;  // "memory", "cpuShares"
  std::string NetworkMode;            // "networkMode"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerHostConfigDetail& v);

struct ContainerNetwork {
  std::string IPAddress, Gateway, MacAddress, NetworkID;  // "ipAddress", "gateway", "macAddress", "networkID"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerNetwork& v);

// The inspect detail.
struct ContainerDetail {
  std::string ID, Name, Image, ImageID, Created;     // "id", "name", "image", "imageId", "created"
  ContainerStateDetail State;                        // "state"
  ContainerConfigDetail Config;                      // "config"
  ContainerHostConfigDetail HostConfig;              // "hostConfig"
  std::vector<PortMapping> Ports;                    // "ports"
  std::vector<MountInfo> Mounts;                     // "mounts"
  std::map<std::string, ContainerNetwork> Networks;  // "networks", by network name
  OptStringMap Labels = StringMap{};                 // "labels": {} without a configuration
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerDetail& v);

// A container list entry of the Engine.
Container mapContainer(const boost::json::object& summary);
// The Engine's inspect document.
ContainerDetail mapContainerDetail(const boost::json::object& doc);

}  // namespace bk::docker
