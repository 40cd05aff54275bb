// Volumes as the front end reads them (with the containers using each),
// and creating one: the request body and the Engine's own record answered.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"
#include "services/docker/fields.h"

namespace bk::docker {

struct Volume {
  std::string Name, Driver, Mountpoint, Created;  // "name", "driver", "mountpoint", "created"
  OptStringMap Labels, Options;                   // "labels", "options": null when the Engine sent none
  std::string Scope;                              // "scope"
  OptStringList UsedBy;                           // "usedBy": container names; null when none
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Volume& v);

struct CreateVolumeRequest {
  std::string Name, Driver;      // "name", "driver"
  OptStringMap Labels, Options;  // "labels", "options"
};

// Container names per volume name, from the Engine's container list (a
// container mounting a volume twice is named twice).
std::map<std::string, std::vector<std::string>> volumeUsageByContainer(const boost::json::array& containers);
Volume mapVolume(const boost::json::object& doc, const std::map<std::string, std::vector<std::string>>& usage);
// The Engine's volume record under its own key names.
boost::json::object engineVolumeRecord(const boost::json::object& doc);

}  // namespace bk::docker
