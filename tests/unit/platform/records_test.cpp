// The JSON forms of the platform records.
#include "services/platform/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "fake_host.h"

namespace bk::platform {
namespace {

// Keys are expected in camelCase in the order the fields are declared, and members these records
// leave unset produce no key at all.
TEST(RecordsTest, KeysInFieldOrderWithOmissions) {
  // InsecureRegistries is given an empty list, not left unset, and the expected output writes it
  // as "insecureRegistries":[].
  MirrorConfig m{.Mirrors = {"https://a"}, .InsecureRegistries = std::vector<std::string>{}, .Supported = true,
                 .Path = "/etc/docker/daemon.json"};
  EXPECT_EQ(json::Marshal(boost::json::value_from(m)),
            R"({"mirrors":["https://a"],"insecureRegistries":[],"supported":true,"path":"/etc/docker/daemon.json"})");
  ServiceState s{.Running = true, .Enabled = true, .Adapter = "systemd", .Available = true};
  EXPECT_EQ(json::Marshal(boost::json::value_from(s)), R"({"running":true,"enabled":true,"adapter":"systemd","available":true})");
  StorageCandidate c{.MountPoint = "/mnt/sda1", .Source = "/dev/sda1", .Filesystem = "ext4",
                     .SizeBytes = 68719476736ull, .AvailableBytes = 1, .SuggestedPath = "/mnt/sda1/docker",
                     .Eligible = true, .Recommended = true};
  // 68719476736 is 64 GiB. It must be written as a plain integer.
  EXPECT_EQ(json::Marshal(boost::json::value_from(c)),
            R"({"mountPoint":"/mnt/sda1","source":"/dev/sda1","filesystem":"ext4","sizeBytes":68719476736,)"
            R"("availableBytes":1,"suggestedPath":"/mnt/sda1/docker","eligible":true,"recommended":true})");
  // Once Reasons is set it appears in the output, as the last key after recommended.
  c.Reasons = {"read-only filesystem"};
  EXPECT_THAT(json::Marshal(boost::json::value_from(c)), ::testing::EndsWith(R"("reasons":["read-only filesystem"]})"));
}

}  // namespace
}  // namespace bk::platform
