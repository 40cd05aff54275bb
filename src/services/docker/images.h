// Local images as the front end reads them: the list entry and the inspect
// detail, built from the Engine's documents. Pulls are pull.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "services/docker/fields.h"

namespace bk::docker {

// One entry of the image list, as the Engine gave it; no field omitted.
struct Image {
  std::string ID;                                  // "id"
  OptStringList RepoTags, RepoDigests;             // "repoTags", "repoDigests"
  int64_t Created = 0, Size = 0, VirtualSize = 0;  // "created" (Unix seconds), "size", "virtualSize"
  OptStringMap Labels;                             // "labels"
  int64_t Containers = 0;                          // "containers", as the Engine counted (-1: not counted)
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Image& v);

// The inspect detail. Tags, digests, sizes are always written; the other
// fields are omitted when empty.
struct ImageDetail {
  std::string ID;                       // "id"
  OptStringList RepoTags, RepoDigests;  // "repoTags", "repoDigests"
  // "created", "author", "dockerVersion", "architecture", "variant", "os", "osVersion"
  std::string Created, Author, DockerVersion, Architecture, Variant, OS, OSVersion;
  int64_t Size = 0, VirtualSize = 0;              // "size", "virtualSize"
  StringMap Labels;                               // "labels" of the image configuration
  std::vector<std::string> Env, Cmd, Entrypoint;  // "env", "cmd", "entrypoint"
  std::string WorkingDir;                         // "workingDir"
  // "exposedPorts" and "volumes" (the configuration's sets, sorted),
  // "rootFSLayers" (in order).
  std::vector<std::string> ExposedPorts, Volumes, RootFSLayers;
  std::string GraphDriver;  // "graphDriver": the storage driver's name
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ImageDetail& v);

Image mapImage(const boost::json::object& summary);
ImageDetail mapImageDetail(const boost::json::object& doc);

}  // namespace bk::docker
