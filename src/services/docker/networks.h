// Networks as the front end reads them, built from the Engine's documents,
// and creating one: the request body and the Engine create body.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"
#include "services/docker/fields.h"

namespace bk::docker {

struct IPAMSubnet {
  std::string Subnet, Gateway, IPRange;  // "subnet", "gateway", "ipRange": each omitted when empty
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const IPAMSubnet& v);

struct IPAMConfig {
  std::string Driver;              // "driver"
  std::vector<IPAMSubnet> Config;  // "config", [] when none
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const IPAMConfig& v);

struct NetworkEndpoint {
  std::string Name, IPv4Address, IPv6Address;  // "name", "ipv4Address", "ipv6Address"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NetworkEndpoint& v);

struct Network {
  std::string ID, Name, Driver, Scope;                // "id", "name", "driver", "scope"
  bool Internal = false, Attachable = false;          // "internal", "attachable"
  IPAMConfig IPAM;                                    // "ipam"
  std::map<std::string, NetworkEndpoint> Containers;  // "containers", by container id
  std::string Created;                                // "created", to the second in its own offset
  OptStringMap Labels, Options;                       // "labels", "options": null when the Engine sent none
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Network& v);

struct CreateNetworkRequest {
  std::string Name, Driver, Subnet, Gateway, IPRange;             // "name", "driver", "subnet", "gateway", "ipRange"
  bool EnableIPv6 = false, Internal = false, Attachable = false;  // "enableIPv6", "internal", "attachable"
  OptStringMap Labels, Options;                                   // "labels", "options"
};

Network mapNetwork(const boost::json::object& doc);
// The Engine's network create body: driver "bridge" when empty; an address
// plan only with a subnet.
boost::json::object buildNetworkCreateBody(const CreateNetworkRequest& req);

// ---- helpers, exposed for tests ----
namespace internal {

// An RFC 3339 time text cut to whole seconds in its own offset ("Z" for
// UTC); the zero time "0001-01-01T00:00:00Z" for a text that is not such a
// time.
std::string formatTimeSeconds(std::string_view rfc3339);

}  // namespace internal

}  // namespace bk::docker
