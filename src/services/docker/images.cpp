/*
 * Turns the Engine's image list entries and inspect documents into Image and ImageDetail records,
 * and writes those records as the front end's JSON objects. mapImage copies a list entry flat and
 * keeps absent lists and labels as nothing, so they are written as null. mapImageDetail gathers
 * fields from the nested Config, RootFS and GraphDriver objects and turns absent ones into empty
 * values, which its writer then leaves out.
 */
#include "services/docker/images.h"

#include "base/json.h"

namespace bk::docker {

using boost::json::object;
using boost::json::value;

void tag_invoke(boost::json::value_from_tag, value& jv, const Image& v) {
  object o;
  o["id"] = v.ID;
  o["repoTags"] = json::StringList(v.RepoTags);
  o["repoDigests"] = json::StringList(v.RepoDigests);
  o["created"] = v.Created;
  o["size"] = v.Size;
  o["virtualSize"] = v.VirtualSize;
  o["labels"] = OptMap(v.Labels);
  o["containers"] = v.Containers;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const ImageDetail& v) {
  // An empty list is left out entirely, just as PutOmitEmpty leaves out an empty text.
  auto put_list = [](object& o, std::string_view key, const std::vector<std::string>& l) {
    if (!l.empty()) o[key] = json::StringList(l);
  };
  object o;
  o["id"] = v.ID;
  o["repoTags"] = json::StringList(v.RepoTags);
  o["repoDigests"] = json::StringList(v.RepoDigests);
  json::PutOmitEmpty(o, "created", v.Created);
  json::PutOmitEmpty(o, "author", v.Author);
  json::PutOmitEmpty(o, "dockerVersion", v.DockerVersion);
  json::PutOmitEmpty(o, "architecture", v.Architecture);
  json::PutOmitEmpty(o, "variant", v.Variant);
  json::PutOmitEmpty(o, "os", v.OS);
  json::PutOmitEmpty(o, "osVersion", v.OSVersion);
  o["size"] = v.Size;
  o["virtualSize"] = v.VirtualSize;
  if (!v.Labels.empty()) o["labels"] = json::StringMap(v.Labels);
  put_list(o, "env", v.Env);
  put_list(o, "cmd", v.Cmd);
  put_list(o, "entrypoint", v.Entrypoint);
  json::PutOmitEmpty(o, "workingDir", v.WorkingDir);
  put_list(o, "exposedPorts", v.ExposedPorts);
  put_list(o, "volumes", v.Volumes);
  put_list(o, "rootFSLayers", v.RootFSLayers);
  json::PutOmitEmpty(o, "graphDriver", v.GraphDriver);
  jv = std::move(o);
}

Image mapImage(const object& s) {
  Image i;
  i.ID = json::GetString(s, "Id");
  i.RepoTags = ListOf(s, "RepoTags");
  i.RepoDigests = ListOf(s, "RepoDigests");
  // In the list entry Created is an integer; the detail's Created is the Engine's text, copied as
  // sent.
  i.Created = json::GetInt(s, "Created");
  i.Size = json::GetInt(s, "Size");
  i.VirtualSize = json::GetInt(s, "VirtualSize");
  i.Labels = MapOf(s, "Labels");
  i.Containers = json::GetInt(s, "Containers");
  return i;
}

ImageDetail mapImageDetail(const object& doc) {
  ImageDetail d;
  d.ID = json::GetString(doc, "Id");
  d.RepoTags = ListOf(doc, "RepoTags");
  d.RepoDigests = ListOf(doc, "RepoDigests");
  d.Created = json::GetString(doc, "Created");
  d.Author = json::GetString(doc, "Author");
  d.DockerVersion = json::GetString(doc, "DockerVersion");
  d.Architecture = json::GetString(doc, "Architecture");
  d.Variant = json::GetString(doc, "Variant");
  d.OS = json::GetString(doc, "Os");
  d.OSVersion = json::GetString(doc, "OsVersion");
  d.Size = json::GetInt(doc, "Size");
  d.VirtualSize = json::GetInt(doc, "VirtualSize");
  if (const object* cfg = json::GetObject(doc, "Config")) {
    // An absent or null list or map in the configuration becomes empty, so in the detail an absent
    // one and an empty one are both left out.
    d.Labels = MapOf(*cfg, "Labels").value_or(StringMap{});
    d.Env = ListOf(*cfg, "Env").value_or(std::vector<std::string>{});
    d.Cmd = ListOf(*cfg, "Cmd").value_or(std::vector<std::string>{});
    d.Entrypoint = ListOf(*cfg, "Entrypoint").value_or(std::vector<std::string>{});
    d.WorkingDir = json::GetString(*cfg, "WorkingDir");
    // A missing ExposedPorts or Volumes object gives an empty list, because SortedKeys accepts
    // null.
    d.ExposedPorts = SortedKeys(json::GetObject(*cfg, "ExposedPorts"));
    d.Volumes = SortedKeys(json::GetObject(*cfg, "Volumes"));
  }
  // Without a RootFS object the layer list stays empty and "rootFSLayers" is left out.
  if (const object* rootfs = json::GetObject(doc, "RootFS")) {
    d.RootFSLayers = ListOf(*rootfs, "Layers").value_or(std::vector<std::string>{});
  }
  // Only the driver's name is kept; without GraphDriver it stays empty and the field is left out.
  if (const object* gd = json::GetObject(doc, "GraphDriver")) d.GraphDriver = json::GetString(*gd, "Name");
  return d;
}

}  // namespace bk::docker
