/*
 * Serializes a prune's counts and reclaimed bytes into a JSON object. All five camelCase keys are
 * always written.
 */
#include "services/docker/prune.h"

#include <boost/json/object.hpp>

namespace bk::docker {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PruneResult& v) {
  boost::json::object o;
  o["containersDeleted"] = v.ContainersDeleted;
  o["imagesDeleted"] = v.ImagesDeleted;
  o["networksDeleted"] = v.NetworksDeleted;
  o["volumesDeleted"] = v.VolumesDeleted;
  o["spaceReclaimed"] = v.SpaceReclaimed;
  jv = std::move(o);
}

}  // namespace bk::docker
