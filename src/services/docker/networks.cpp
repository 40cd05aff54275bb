/*
 * Maps the Engine's network inspect documents to Network records, writes those records as the
 * front end's JSON, and builds the Engine's network create body from a front-end request.
 * mapNetwork reads the address plan and the attached containers from nested objects and skips
 * entries that are not objects. It cuts the creation time to whole seconds through
 * formatTimeSeconds, so every record carries a well-formed time.
 */
#include "services/docker/networks.h"

#include "base/json.h"
#include "base/timefmt.h"

namespace bk::docker {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// ---- JSON ----

void tag_invoke(boost::json::value_from_tag, value& jv, const IPAMSubnet& v) {
  object o;
  json::PutOmitEmpty(o, "subnet", v.Subnet);
  json::PutOmitEmpty(o, "gateway", v.Gateway);
  json::PutOmitEmpty(o, "ipRange", v.IPRange);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const IPAMConfig& v) {
  object o;
  o["driver"] = v.Driver;
  // value_from applies the IPAMSubnet overload to each entry, so an empty Config is written as [].
  o["config"] = boost::json::value_from(v.Config);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const NetworkEndpoint& v) {
  object o;
  o["name"] = v.Name;
  o["ipv4Address"] = v.IPv4Address;
  o["ipv6Address"] = v.IPv6Address;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const Network& v) {
  object o;
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["driver"] = v.Driver;
  o["scope"] = v.Scope;
  o["internal"] = v.Internal;
  o["attachable"] = v.Attachable;
  o["ipam"] = boost::json::value_from(v.IPAM);
  // Containers is a map, so it is written as an object keyed by container id.
  o["containers"] = boost::json::value_from(v.Containers);
  o["created"] = v.Created;
  o["labels"] = OptMap(v.Labels);
  o["options"] = OptMap(v.Options);
  jv = std::move(o);
}

// ---- mapping ----

Network mapNetwork(const object& doc) {
  Network n;
  n.ID = json::GetString(doc, "Id");
  n.Name = json::GetString(doc, "Name");
  n.Driver = json::GetString(doc, "Driver");
  n.Scope = json::GetString(doc, "Scope");
  n.Internal = json::GetBool(doc, "Internal");
  n.Attachable = json::GetBool(doc, "Attachable");
  if (const object* ipam = json::GetObject(doc, "IPAM")) {
    n.IPAM.Driver = json::GetString(*ipam, "Driver");
    if (const array* cfg = json::GetArray(*ipam, "Config")) {
      for (const auto& c : *cfg) {
        // A Config entry that is not an object is dropped rather than becoming an empty subnet.
        if (!c.is_object()) continue;
        const object& co = c.get_object();
        n.IPAM.Config.push_back(IPAMSubnet{json::GetString(co, "Subnet"), json::GetString(co, "Gateway"),
                                           json::GetString(co, "IPRange")});
      }
    }
  }
  if (const object* cs = json::GetObject(doc, "Containers")) {
    for (const auto& kv : *cs) {
      if (!kv.value().is_object()) continue;
      const object& e = kv.value().get_object();
      n.Containers[std::string(kv.key())] = NetworkEndpoint{
          json::GetString(e, "Name"), json::GetString(e, "IPv4Address"), json::GetString(e, "IPv6Address")};
    }
  }
  n.Created = internal::formatTimeSeconds(json::GetString(doc, "Created"));
  n.Labels = MapOf(doc, "Labels");
  n.Options = MapOf(doc, "Options");
  return n;
}

// ---- creating ----

object buildNetworkCreateBody(const CreateNetworkRequest& req) {
  object body;
  body["Name"] = req.Name;
  // An empty driver becomes "bridge", so the body always names a driver.
  body["Driver"] = req.Driver.empty() ? "bridge" : req.Driver;
  if (req.EnableIPv6) body["EnableIPv6"] = true;
  // IPRange and Gateway are only sent inside a subnet's config, so without a Subnet they are
  // dropped even when they are set.
  if (!req.Subnet.empty()) {
    object cfg;
    cfg["Subnet"] = req.Subnet;
    json::PutOmitEmpty(cfg, "IPRange", req.IPRange);
    json::PutOmitEmpty(cfg, "Gateway", req.Gateway);
    object ipam;
    ipam["Driver"] = "default";
    // The address plan holds exactly one config entry, which is handed to the default IPAM driver.
    ipam["Config"] = array{std::move(cfg)};
    body["IPAM"] = std::move(ipam);
  }
  body["Internal"] = req.Internal;
  body["Attachable"] = req.Attachable;
  // Absent options and labels are sent as null rather than {}.
  body["Options"] = OptMap(req.Options);
  body["Labels"] = OptMap(req.Labels);
  return body;
}

// ---- time ----

namespace internal {

std::string formatTimeSeconds(std::string_view t) {
  constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  // Any text that ParseRFC3339 rejects gives the zero time, including an empty one.
  if (!timefmt::ParseRFC3339(t)) return std::string(kZero);
  // In an accepted time the first 19 characters are YYYY-MM-DDTHH:MM:SS; any fraction after a dot
  // is then skipped.
  std::string out(t.substr(0, 19));
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  std::string_view zone = t.substr(i);
  // A zero offset in any spelling becomes Z, so "T10:00:00.5-00:00" ends as "T10:00:00Z", while
  // "+02:00" is kept as written.
  if (zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") return out + "Z";
  return out + std::string(zone);
}

}  // namespace internal

}  // namespace bk::docker
