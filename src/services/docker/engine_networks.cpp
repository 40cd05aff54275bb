// The network, volume and prune operations of the engine service.
#include "base/json.h"
#include "base/strings.h"
#include "services/docker/engine_calls.h"
#include "services/docker/engine.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A connect or disconnect call for one container.
bk::Status Attach(const ContextPtr& ctx, const std::string& network, const std::string& container,
                  std::string_view action, object body) {
  // The container is checked before connecting. The network name is not checked here.
  if (str::TrimSpace(container).empty()) return Fail("containerId is required", ErrorKind::kInvalid);
  value v = std::move(body);
  // The body is sent as given, without a query.
  return ConnectAndCall(ctx, "POST", "/networks/" + Segment(network) + "/" + std::string(action), {}, &v);
}

}  // namespace

// ---- networks ----

Result<std::vector<docker::Network>> Engine::ListNetworks(const ContextPtr& ctx) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto list = GetList(**c, ctx, "/networks");
  if (!list) return Fail(list.error());
  // The Engine's list leaves every network's members out: each network is
  // read again by its inspect, which has them. A network removed in the
  // meantime is left out.
  std::vector<docker::Network> out;
  // Each list entry costs one more request on the same client, one after another.
  out.reserve(list->size());
  for (const auto& entry : *list) {
    // Entries that are not objects are dropped.
    if (!entry.is_object()) continue;
    std::string id = json::GetString(entry.get_object(), "Id");
    if (id.empty()) {
      // An entry without an Id cannot be inspected, so it is mapped from the list entry as it is.
      out.push_back(mapNetwork(entry.get_object()));
      continue;
    }
    auto detail = CallForObject(**c, ctx, "GET", "/networks/" + Segment(id));
    if (!detail) {
      // Only NotFound is skipped; any other inspect error fails the whole listing.
      if (detail.error().Is(ErrorKind::kNotFound)) continue;
      return Fail(detail.error());
    }
    out.push_back(mapNetwork(*detail));
  }
  return out;
}

Result<object> Engine::CreateNetwork(const ContextPtr& ctx, const CreateNetworkRequest& req) {
  if (str::TrimSpace(req.Name).empty()) return Fail("network name is required", ErrorKind::kInvalid);
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  value body = buildNetworkCreateBody(req);
  auto doc = CallForObject(**c, ctx, "POST", "/networks/create", {}, &body);
  if (!doc) return Fail(doc.error());
  object o;
  // Only the new network's Id is returned, under "id".
  o["id"] = json::GetString(*doc, "Id");
  return o;
}

bk::Status Engine::RemoveNetwork(const ContextPtr& ctx, const std::string& id) {
  return ConnectAndCall(ctx, "DELETE", "/networks/" + Segment(id));
}

bk::Status Engine::ConnectContainerToNetwork(const ContextPtr& ctx, const std::string& network,
                                              const std::string& container) {
  object body;
  body["Container"] = container;
  // EndpointConfig is sent as JSON null, so no endpoint settings are given.
  body["EndpointConfig"] = nullptr;
  return Attach(ctx, network, container, "connect", std::move(body));
}

bk::Status Engine::DisconnectContainerFromNetwork(const ContextPtr& ctx, const std::string& network,
                                                   const std::string& container) {
  object body;
  body["Container"] = container;
  // Force is sent as false explicitly.
  body["Force"] = false;
  return Attach(ctx, network, container, "disconnect", std::move(body));
}

// ---- what a compose project left ----

Result<std::vector<std::string>> Engine::ComposeProjectResources(const ContextPtr& ctx, const std::string& project) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  object labels;
  // The filter is the JSON {"label":["com.docker.compose.project=<project>"]}, sent as the filters
  // query value for both lists.
  labels["label"] = array{value("com.docker.compose.project=" + project)};
  // all=1 also lists stopped containers; the networks query sends only the filter.
  Query q{{"all", "1"}, {"filters", json::Marshal(value(labels))}};
  auto containers = GetList(**c, ctx, "/containers/json", q);
  if (!containers) return Fail(containers.error());
  auto networks = GetList(**c, ctx, "/networks", {{"filters", json::Marshal(value(labels))}});
  if (!networks) return Fail(networks.error());
  std::vector<std::string> out;
  for (const auto& e : *containers) {
    if (!e.is_object()) continue;
    const object& o = e.get_object();
    // The default name is the Id cut to 12 characters; a shorter Id is kept whole.
    std::string name = json::GetString(o, "Id").substr(0, 12);
    // The first entry of Names replaces it, with its leading slashes removed.
    if (const auto* names = o.if_contains("Names"); names && names->is_array() && !names->get_array().empty() &&
                                                    names->get_array()[0].is_string()) {
      name = str::TrimLeft(std::string_view(names->get_array()[0].get_string()), "/");
    }
    // Lines read like "container web (running)" and "network proj_default": containers first, then
    // networks.
    out.push_back("container " + name + " (" + json::GetString(o, "State") + ")");
  }
  for (const auto& e : *networks) {
    if (e.is_object()) out.push_back("network " + json::GetString(e.get_object(), "Name"));
  }
  return out;
}

// ---- volumes ----

Result<std::vector<docker::Volume>> Engine::ListVolumes(const ContextPtr& ctx) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto doc = CallForObject(**c, ctx, "GET", "/volumes");
  if (!doc) return Fail(doc.error());
  std::map<std::string, std::vector<std::string>> usage;
  // A failed container list is ignored: usage stays empty and the volumes are still listed.
  if (auto list = GetList(**c, ctx, "/containers/json", {{"all", "1"}})) usage = volumeUsageByContainer(*list);
  const array* vols = json::GetArray(*doc, "Volumes");
  // An answer without a Volumes array gives an empty list rather than an error.
  if (!vols) return std::vector<docker::Volume>{};
  return MapEach(*vols, [&usage](const object& v) { return mapVolume(v, usage); });
}

Result<object> Engine::CreateVolume(const ContextPtr& ctx, const CreateVolumeRequest& req) {
  if (str::TrimSpace(req.Name).empty()) return Fail("volume name is required", ErrorKind::kInvalid);
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  object body;
  body["Driver"] = req.Driver;
  body["DriverOpts"] = OptMap(req.Options);
  body["Labels"] = OptMap(req.Labels);
  body["Name"] = req.Name;
  value v = std::move(body);
  auto doc = CallForObject(**c, ctx, "POST", "/volumes/create", {}, &v);
  if (!doc) return Fail(doc.error());
  // The Engine's answer is turned into the returned record by engineVolumeRecord.
  return engineVolumeRecord(*doc);
}

bk::Status Engine::RemoveVolume(const ContextPtr& ctx, const std::string& name, bool force) {
  Query q;
  if (force) q.emplace_back("force", "1");
  return ConnectAndCall(ctx, "DELETE", "/volumes/" + Segment(name), q);
}

// ---- prune ----

Result<PruneResult> Engine::PruneSystem(const ContextPtr& ctx, const PruneKinds& kinds) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  // A count is the length of the named array, so a missing array counts 0. For example,
  // ContainersDeleted ["a","b"] counts 2.
  auto count = [](const object& doc, std::string_view key) -> int64_t {
    const array* a = json::GetArray(doc, key);
    return a ? static_cast<int64_t>(a->size()) : 0;
  };
  PruneResult r;
  // Prunes run in the order containers, images, networks, volumes. The first failure returns at
  // once, so results from prunes already done are not reported.
  if (kinds.Containers) {
    auto containers = CallForObject(**c, ctx, "POST", "/containers/prune");
    if (!containers) return Fail(containers.error());
    r.ContainersDeleted = count(*containers, "ContainersDeleted");
    r.SpaceReclaimed += json::GetInt(*containers, "SpaceReclaimed");
  }
  if (kinds.Images) {
    auto images = CallForObject(**c, ctx, "POST", "/images/prune");
    if (!images) return Fail(images.error());
    r.ImagesDeleted = count(*images, "ImagesDeleted");
    r.SpaceReclaimed += json::GetInt(*images, "SpaceReclaimed");
  }
  if (kinds.Networks) {
    auto networks = CallForObject(**c, ctx, "POST", "/networks/prune");
    if (!networks) return Fail(networks.error());
    // The network prune adds nothing to SpaceReclaimed, unlike the other three.
    r.NetworksDeleted = count(*networks, "NetworksDeleted");
  }
  if (kinds.Volumes) {
    auto volumes = CallForObject(**c, ctx, "POST", "/volumes/prune");
    if (!volumes) return Fail(volumes.error());
    r.VolumesDeleted = count(*volumes, "VolumesDeleted");
    r.SpaceReclaimed += json::GetInt(*volumes, "SpaceReclaimed");
  }
  return r;
}

}  // namespace bk::docker
