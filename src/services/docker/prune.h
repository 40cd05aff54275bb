// What a system prune removes (the kinds asked for) and what it removed:
// stopped containers, unused images, networks and volumes, and the bytes it
// freed.
#pragma once

#include <cstdint>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace bk::docker {

// The kinds of object a prune removes; all four unless a caller narrows it.
struct PruneKinds {
  bool Containers = true;
  bool Images = true;
  bool Networks = true;
  bool Volumes = true;
};

struct PruneResult {
  int64_t ContainersDeleted = 0;  // "containersDeleted"
  int64_t ImagesDeleted = 0;      // "imagesDeleted": untagged and deleted entries
  int64_t NetworksDeleted = 0;    // "networksDeleted"
  int64_t VolumesDeleted = 0;     // "volumesDeleted"
  int64_t SpaceReclaimed = 0;     // "spaceReclaimed": bytes
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PruneResult& v);

}  // namespace bk::docker
