/*
 * Builds the front end's container records from the Engine's list entries and inspect documents,
 * and gives each record its JSON form. mapContainer reads a list entry, whose ports come as an
 * array. mapContainerDetail reads an inspect document, whose ports come as a map from
 * "number/protocol" to bindings, which mapNATPorts flattens. Both use MapMounts for mounts, and a
 * section missing from a document, such as Config or State, leaves the record's defaults.
 */
#include "services/docker/containers.h"

#include "base/json.h"
#include "base/strings.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using boost::json::value_from;

MountInfo MapMount(const object& m) {
  MountInfo mi;
  mi.Type = json::GetString(m, "Type");
  mi.Source = json::GetString(m, "Source");
  mi.Destination = json::GetString(m, "Destination");
  mi.Mode = json::GetString(m, "Mode");
  mi.RW = json::GetBool(m, "RW");
  return mi;
}

// Entries of Mounts that are not objects are skipped, and a document without a Mounts array gives
// an empty list.
std::vector<MountInfo> MapMounts(const object& doc) {
  std::vector<MountInfo> out;
  if (const array* mounts = json::GetArray(doc, "Mounts")) {
    for (const auto& m : *mounts) {
      if (m.is_object()) out.push_back(MapMount(m.get_object()));
    }
  }
  return out;
}

// A number above 65535 reads as 0 rather than being truncated; 70000 would otherwise wrap to 4464.
uint16_t PortNumber(const object& o, std::string_view key) {
  uint64_t n = json::GetUint(o, key);
  return n > 65535 ? 0 : static_cast<uint16_t>(n);
}

// The Engine's port map ("80/tcp" -> bindings) flattened: one mapping per
// binding, one without a public port for a port that has none.
std::vector<PortMapping> mapNATPorts(const object& ports) {
  std::vector<PortMapping> out;
  for (const auto& kv : ports) {
    std::string key(kv.key());
    // A key without a slash, such as "80", takes the whole text as the number (substr up to npos)
    // and tcp as the protocol.
    auto slash = key.find('/');
    std::string number = key.substr(0, slash);
    std::string proto = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
    // A number that ParseUint rejects gives private port 0.
    uint16_t priv = static_cast<uint16_t>(str::ParseUint(number, 16).value_or(0));
    const array* bindings = kv.value().is_array() ? &kv.value().get_array() : nullptr;
    // A port whose bindings are null, not an array or empty is still listed once, with no IP and
    // public port 0, both of which the JSON form omits.
    if (!bindings || bindings->empty()) {
      out.push_back(PortMapping{"", priv, 0, proto});
      continue;
    }
    for (const auto& b : *bindings) {
      if (!b.is_object()) continue;
      PortMapping pm;
      pm.IP = json::GetString(b.get_object(), "HostIp");
      pm.PrivatePort = priv;
      // HostPort is a string inside the binding, and an empty or unparsable one gives public port
      // 0.
      auto host_port = str::ParseUint(json::GetString(b.get_object(), "HostPort"), 16);
      pm.PublicPort = static_cast<uint16_t>(host_port.value_or(0));
      pm.Type = proto;
      out.push_back(std::move(pm));
    }
  }
  return out;
}

}  // namespace

// ---- JSON ----

void tag_invoke(boost::json::value_from_tag, value& jv, const PortMapping& v) {
  // Because ip and publicPort are left out when empty or 0, an exposed but unpublished port
  // serializes as just privatePort and type.
  object o;
  json::PutOmitEmpty(o, "ip", v.IP);
  o["privatePort"] = v.PrivatePort;
  if (v.PublicPort != 0) o["publicPort"] = v.PublicPort;
  o["type"] = v.Type;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const MountInfo& v) {
  object o;
  o["type"] = v.Type;
  o["source"] = v.Source;
  o["destination"] = v.Destination;
  o["mode"] = v.Mode;
  o["rw"] = v.RW;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const Container& v) {
  object o;
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["image"] = v.Image;
  o["imageId"] = v.ImageID;
  o["status"] = v.Status;
  o["state"] = v.State;
  o["created"] = v.Created;
  // value_from applies the PortMapping and MountInfo overloads above to each element.
  o["ports"] = value_from(v.Ports);
  o["networks"] = json::StringList(v.Networks);
  o["mounts"] = value_from(v.Mounts);
  o["labels"] = OptMap(v.Labels);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerStateDetail& v) {
  object o;
  o["status"] = v.Status;
  o["running"] = v.Running;
  o["paused"] = v.Paused;
  o["restarting"] = v.Restarting;
  o["pid"] = v.Pid;
  o["startedAt"] = v.StartedAt;
  o["finishedAt"] = v.FinishedAt;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerConfigDetail& v) {
  object o;
  o["env"] = json::StringList(v.Env);
  o["cmd"] = json::StringList(v.Cmd);
  o["entrypoint"] = json::StringList(v.Entrypoint);
  o["workingDir"] = v.WorkingDir;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerHostConfigDetail& v) {
  object o;
  o["restartPolicy"] = v.RestartPolicy;
  o["privileged"] = v.Privileged;
  o["memory"] = v.Memory;
  o["cpuShares"] = v.CPUShares;
  o["networkMode"] = v.NetworkMode;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerNetwork& v) {
  object o;
  o["ipAddress"] = v.IPAddress;
  o["gateway"] = v.Gateway;
  o["macAddress"] = v.MacAddress;
  o["networkID"] = v.NetworkID;
  jv = std::move(o);
}

// Networks is a std::map, so value_from turns it into an object keyed by network name.
void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerDetail& v) {
  object o;
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["image"] = v.Image;
  o["imageId"] = v.ImageID;
  o["created"] = v.Created;
  o["state"] = value_from(v.State);
  o["config"] = value_from(v.Config);
  o["hostConfig"] = value_from(v.HostConfig);
  o["ports"] = value_from(v.Ports);
  o["mounts"] = value_from(v.Mounts);
  o["networks"] = value_from(v.Networks);
  o["labels"] = OptMap(v.Labels);
  jv = std::move(o);
}

// ---- mapping ----

namespace {

// The Engine's state text lower-cased; "unknown" when blank.
std::string NormalizeContainerStatus(std::string_view state) {
  // Blankness is tested on the trimmed text, but the untrimmed text is lower-cased: "Running"
  // gives "running" and "  " gives "unknown".
  if (str::TrimSpace(state).empty()) return "unknown";
  return str::ToLower(state);
}

}  // namespace

// Status is derived from the entry's State field lower-cased; no other field of the entry feeds
// it.
Container mapContainer(const object& s) {
  Container c;
  c.ID = json::GetString(s, "Id");
  c.Name = FirstName(s);
  c.Image = json::GetString(s, "Image");
  c.ImageID = json::GetString(s, "ImageID");
  c.State = json::GetString(s, "State");
  c.Status = NormalizeContainerStatus(c.State);
  c.Created = json::GetInt(s, "Created");
  if (const array* ports = json::GetArray(s, "Ports")) {
    for (const auto& p : *ports) {
      if (!p.is_object()) continue;
      const object& po = p.get_object();
      PortMapping pm;
      pm.IP = json::GetString(po, "IP");
      pm.PrivatePort = PortNumber(po, "PrivatePort");
      pm.PublicPort = PortNumber(po, "PublicPort");
      pm.Type = json::GetString(po, "Type");
      c.Ports.push_back(std::move(pm));
    }
  }
  if (const object* ns = json::GetObject(s, "NetworkSettings")) {
    if (const object* nets = json::GetObject(*ns, "Networks")) {
      // Only the network names are kept, in the order of the Networks object.
      for (const auto& kv : *nets) c.Networks.emplace_back(kv.key());
    }
  }
  c.Mounts = MapMounts(s);
  c.Labels = MapOf(s, "Labels");
  return c;
}

// In the inspect document the top-level Image holds the image ID, while the image name sits in
// Config.Image, so the two are read crosswise.
ContainerDetail mapContainerDetail(const object& doc) {
  ContainerDetail d;
  d.ID = json::GetString(doc, "Id");
  d.Name = WithoutLeadingSlash(json::GetString(doc, "Name"));
  d.ImageID = json::GetString(doc, "Image");
  d.Created = json::GetString(doc, "Created");
  if (const object* cfg = json::GetObject(doc, "Config")) {
    d.Image = json::GetString(*cfg, "Image");
    d.Config.Env = ListOf(*cfg, "Env");
    d.Config.Cmd = ListOf(*cfg, "Cmd");
    d.Config.Entrypoint = ListOf(*cfg, "Entrypoint");
    d.Config.WorkingDir = json::GetString(*cfg, "WorkingDir");
    // Without a Config section, Image, the three Config lists, WorkingDir and Labels all keep
    // their defaults.
    d.Labels = MapOf(*cfg, "Labels");
  }
  if (const object* st = json::GetObject(doc, "State")) {
    d.State.Status = json::GetString(*st, "Status");
    d.State.Running = json::GetBool(*st, "Running");
    d.State.Paused = json::GetBool(*st, "Paused");
    d.State.Restarting = json::GetBool(*st, "Restarting");
    d.State.Pid = json::GetInt(*st, "Pid");
    d.State.StartedAt = json::GetString(*st, "StartedAt");
    d.State.FinishedAt = json::GetString(*st, "FinishedAt");
  }
  if (const object* hc = json::GetObject(doc, "HostConfig")) {
    // Only the restart policy's name is kept; any other members of RestartPolicy are dropped.
    if (const object* rp = json::GetObject(*hc, "RestartPolicy")) {
      d.HostConfig.RestartPolicy = json::GetString(*rp, "Name");
    }
    d.HostConfig.Privileged = json::GetBool(*hc, "Privileged");
    d.HostConfig.Memory = json::GetInt(*hc, "Memory");
    d.HostConfig.CPUShares = json::GetInt(*hc, "CpuShares");
    d.HostConfig.NetworkMode = json::GetString(*hc, "NetworkMode");
  }
  if (const object* ns = json::GetObject(doc, "NetworkSettings")) {
    // Ports come from NetworkSettings.Ports here, a map unlike the list entry's array, so
    // mapNATPorts flattens it.
    if (const object* ports = json::GetObject(*ns, "Ports")) d.Ports = mapNATPorts(*ports);
    if (const object* nets = json::GetObject(*ns, "Networks")) {
      for (const auto& kv : *nets) {
        if (!kv.value().is_object()) continue;  // no endpoint settings
        const object& ep = kv.value().get_object();
        ContainerNetwork n;
        n.IPAddress = json::GetString(ep, "IPAddress");
        n.Gateway = json::GetString(ep, "Gateway");
        n.MacAddress = json::GetString(ep, "MacAddress");
        n.NetworkID = json::GetString(ep, "NetworkID");
        // Each network is stored under its name, so a network whose value is not an object is
        // absent here, unlike in mapContainer, which lists every name.
        d.Networks[std::string(kv.key())] = std::move(n);
      }
    }
  }
  d.Mounts = MapMounts(doc);
  return d;
}

}  // namespace bk::docker
