/*
 * Turns the Engine's volume documents into the front end's Volume records, and into the
 * Engine-keyed record answered after creating one. volumeUsageByContainer is built first from the
 * container list and handed to mapVolume, which looks each volume's name up in it to fill UsedBy.
 * engineVolumeRecord works from the volume document alone. tag_invoke writes a Volume under
 * lower-case keys.
 */
#include "services/docker/volumes.h"

#include "base/json.h"

namespace bk::docker {

using boost::json::array;
using boost::json::object;
using boost::json::value;

void tag_invoke(boost::json::value_from_tag, value& jv, const Volume& v) {
  object o;
  o["name"] = v.Name;
  o["driver"] = v.Driver;
  o["mountpoint"] = v.Mountpoint;
  o["created"] = v.Created;
  o["labels"] = OptMap(v.Labels);
  o["options"] = OptMap(v.Options);
  o["scope"] = v.Scope;
  o["usedBy"] = json::StringList(v.UsedBy);
  jv = std::move(o);
}

// Only mounts whose Type is "volume" and whose Name is non-empty count, so bind mounts and entries
// that are not objects are skipped, as are containers with no Mounts array. Names are appended in
// list order, so a volume mounted by "web" and then "db" maps to ["web", "db"].
std::map<std::string, std::vector<std::string>> volumeUsageByContainer(const array& containers) {
  std::map<std::string, std::vector<std::string>> usage;
  for (const auto& c : containers) {
    if (!c.is_object()) continue;
    const object& co = c.get_object();
    std::string name = FirstName(co);
    const array* mounts = json::GetArray(co, "Mounts");
    if (!mounts) continue;
    for (const auto& m : *mounts) {
      if (!m.is_object()) continue;
      const object& mo = m.get_object();
      std::string vol = json::GetString(mo, "Name");
      if (json::GetString(mo, "Type") != "volume" || vol.empty()) continue;
      usage[vol].push_back(name);
    }
  }
  return usage;
}

Volume mapVolume(const object& doc, const std::map<std::string, std::vector<std::string>>& usage) {
  Volume v;
  v.Name = json::GetString(doc, "Name");
  v.Driver = json::GetString(doc, "Driver");
  v.Mountpoint = json::GetString(doc, "Mountpoint");
  v.Created = json::GetString(doc, "CreatedAt");
  v.Labels = MapOf(doc, "Labels");
  v.Options = MapOf(doc, "Options");
  v.Scope = json::GetString(doc, "Scope");
  // A volume that no container mounts keeps UsedBy unset rather than getting an empty list.
  if (auto it = usage.find(v.Name); it != usage.end()) v.UsedBy = it->second;
  return v;
}

object engineVolumeRecord(const object& doc) {
  object o;
  o["Name"] = json::GetString(doc, "Name");
  o["Driver"] = json::GetString(doc, "Driver");
  o["Mountpoint"] = json::GetString(doc, "Mountpoint");
  // CreatedAt is left out when empty. Status is copied only when present and non-empty, and
  // ClusterVolume whenever it is an object. UsageData is rebuilt with only RefCount and Size, each
  // read as an integer.
  json::PutOmitEmpty(o, "CreatedAt", json::GetString(doc, "CreatedAt"));
  o["Labels"] = OptMap(MapOf(doc, "Labels"));
  o["Options"] = OptMap(MapOf(doc, "Options"));
  o["Scope"] = json::GetString(doc, "Scope");
  if (const object* st = json::GetObject(doc, "Status"); st && !st->empty()) o["Status"] = *st;
  if (const object* cv = json::GetObject(doc, "ClusterVolume")) o["ClusterVolume"] = *cv;
  if (const object* ud = json::GetObject(doc, "UsageData")) {
    object u;
    u["RefCount"] = json::GetInt(*ud, "RefCount");
    u["Size"] = json::GetInt(*ud, "Size");
    o["UsageData"] = std::move(u);
  }
  return o;
}

}  // namespace bk::docker
