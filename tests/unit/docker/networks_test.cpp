// Networks, volumes and prune results: records and JSON (the create
// requests and bodies: handlers/requests_test.cpp).
#include "services/docker/networks.h"
#include "services/docker/prune.h"
#include "services/docker/volumes.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::value_from;
using testing::Doc;
using testing::JSON;

// The record keeps the IPAM subnet and gateway but drops AuxiliaryAddresses and IPAM Options. Each
// container keeps only its name and addresses. EnableIPv6 is dropped, and the creation time is cut
// to whole seconds while its +02:00 offset is kept.
TEST(NetworkTest, Mapping) {
  auto n = mapNetwork(Doc(R"({"Name":"mine","Id":"n1","Created":"2024-03-04T05:06:07.123456+02:00","Scope":"local",
      "Driver":"bridge","EnableIPv6":false,"IPAM":{"Driver":"default","Options":null,
      "Config":[{"Subnet":"10.9.0.0/24","Gateway":"10.9.0.1","AuxiliaryAddresses":{"a":"b"}}]},
      "Internal":true,"Attachable":false,"Containers":{"c1":{"Name":"web","EndpointID":"e","MacAddress":"m",
      "IPv4Address":"10.9.0.2/24","IPv6Address":""}},"Options":{},"Labels":{"a":"b"}})"));
  EXPECT_EQ(JSON(value_from(n)),
            R"({"id":"n1","name":"mine","driver":"bridge","scope":"local","internal":true,"attachable":false,)"
            R"("ipam":{"driver":"default","config":[{"subnet":"10.9.0.0/24","gateway":"10.9.0.1"}]},)"
            R"("containers":{"c1":{"name":"web","ipv4Address":"10.9.0.2/24","ipv6Address":""}},)"
            R"("created":"2024-03-04T05:06:07+02:00","labels":{"a":"b"},"options":{}})");
  // With IPAM Config null and no Containers key, ipam and containers still come out as empty
  // values rather than null. A time ending in Z loses its fraction.
  auto bare = mapNetwork(Doc(R"({"Name":"none","Created":"2024-03-04T05:06:07.5Z","IPAM":{"Config":null}})"));
  auto j = value_from(bare).as_object();
  EXPECT_EQ(JSON(j.at("ipam")), R"({"driver":"","config":[]})");
  EXPECT_EQ(JSON(j.at("containers")), "{}");
  EXPECT_EQ(JSON(j.at("created")), R"("2024-03-04T05:06:07Z")");
}

TEST(VolumeTest, UsageAndRecords) {
  // Usage maps a volume name to container names with the leading '/' removed, one entry per mount.
  // So container a, which mounts data twice, appears twice. Only volume mounts with a non-empty
  // Name count, and a container with no names contributes an empty string.
  auto containers = boost::json::parse(R"([
    {"Names":["/a"],"Mounts":[{"Type":"volume","Name":"data"},{"Type":"volume","Name":"data"},{"Type":"bind","Name":"","Source":"/x"}]},
    {"Names":["/b"],"Mounts":[{"Type":"volume","Name":"data"},{"Type":"volume","Name":""}]},
    {"Names":[],"Mounts":[{"Type":"volume","Name":"anon"}]},
    {"Names":["/c"],"Mounts":[{"Type":"tmpfs","Name":"data"}]}
  ])").as_array();
  auto usage = volumeUsageByContainer(containers);
  EXPECT_EQ(usage["data"], (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(usage["anon"], (std::vector<std::string>{""}));
  // The bind mount, the unnamed volume and the tmpfs mount called data add no keys, which leaves
  // exactly two.
  EXPECT_EQ(usage.size(), 2u);

  // usedBy is the usage list stored under the volume's name.
  auto used = mapVolume(Doc(R"({"Name":"data","Driver":"local","Mountpoint":"/m","CreatedAt":"2024-01-01T00:00:00Z",
      "Labels":null,"Options":{},"Scope":"local"})"),
                        usage);
  EXPECT_EQ(JSON(value_from(used)),
            R"({"name":"data","driver":"local","mountpoint":"/m","created":"2024-01-01T00:00:00Z","labels":null,)"
            R"("options":{},"scope":"local","usedBy":["a","a","b"]})");
  // A volume no container uses gets null, not an empty list.
  EXPECT_EQ(JSON(value_from(mapVolume(Doc(R"({"Name":"free"})"), usage)).at("usedBy")), "null");

  // engineVolumeRecord rebuilds the Engine's own volume shape. An empty Status is dropped, and
  // UsageData is kept with its keys in sorted order.
  EXPECT_EQ(JSON(engineVolumeRecord(Doc(R"({"CreatedAt":"2024-01-01T00:00:00Z","Driver":"local","Labels":{},
      "Mountpoint":"/m","Name":"v","Options":null,"Scope":"local","Status":{},"UsageData":{"Size":-1,"RefCount":-1}})"))),
            R"({"Name":"v","Driver":"local","Mountpoint":"/m","CreatedAt":"2024-01-01T00:00:00Z","Labels":{},)"
            R"("Options":null,"Scope":"local","UsageData":{"RefCount":-1,"Size":-1}})");
  // Missing strings default to empty and missing maps to null. A non-empty Status is kept.
  // CreatedAt and UsageData are left out when absent.
  EXPECT_EQ(JSON(engineVolumeRecord(Doc(R"({"Name":"v","Status":{"k":1}})"))),
            R"({"Name":"v","Driver":"","Mountpoint":"","Labels":null,"Options":null,"Scope":"","Status":{"k":1}})");
}

TEST(PruneTest, JSON) {
  // The five numbers fill, in order, containers, images, networks and volumes deleted, then space
  // reclaimed.
  PruneResult r{1, 2, 3, 4, 5};
  EXPECT_EQ(JSON(value_from(r)),
            R"({"containersDeleted":1,"imagesDeleted":2,"networksDeleted":3,"volumesDeleted":4,"spaceReclaimed":5})");
}

TEST(TimeTest, FormatTimeSeconds) {
  struct Case {
    std::string in, want;
  };
  // Fractional seconds are dropped and a +00:00 offset becomes Z, while other offsets are kept. An
  // empty or unparsable input gives the zero time value.
  for (const auto& c : std::vector<Case>{{"2024-01-02T03:04:05.999999999Z", "2024-01-02T03:04:05Z"},
                                         {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
                                         {"2024-01-02T03:04:05.1-07:00", "2024-01-02T03:04:05-07:00"},
                                         {"", "0001-01-01T00:00:00Z"},
                                         {"yesterday", "0001-01-01T00:00:00Z"}}) {
    EXPECT_EQ(internal::formatTimeSeconds(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace bk::docker
