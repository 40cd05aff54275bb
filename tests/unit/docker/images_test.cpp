// Image records built from the Engine's documents.
#include "services/docker/images.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::value_from;
using testing::Doc;
using testing::JSON;

// mapImage drops ParentId and SharedSize. Null RepoTags and Labels stay null, and -1 for
// Containers passes through unchanged.
TEST(ImageTest, Records) {
  auto i = mapImage(Doc(R"({"Id":"sha256:1","ParentId":"","RepoTags":null,"RepoDigests":["r@sha256:2"],
      "Created":5,"Size":6,"SharedSize":-1,"VirtualSize":7,"Labels":null,"Containers":-1})"));
  EXPECT_EQ(JSON(value_from(i)),
            R"({"id":"sha256:1","repoTags":null,"repoDigests":["r@sha256:2"],"created":5,"size":6,)"
            R"("virtualSize":7,"labels":null,"containers":-1})");

  // The detail record flattens Config, RootFS and GraphDriver. Exposed ports and volumes become
  // sorted key lists (443/tcp before 8080/tcp, /a before /b). The empty Author, empty Labels and
  // null Cmd are left out, and GraphDriver keeps only its Name.
  auto d = mapImageDetail(Doc(R"({"Id":"sha256:1","RepoTags":["app:1"],"RepoDigests":[],"Created":"2024-01-01T00:00:00Z",
      "Author":"","Architecture":"amd64","Os":"linux","Size":10,"VirtualSize":10,
      "Config":{"Env":["PATH=/bin"],"Cmd":null,"ExposedPorts":{"8080/tcp":{},"443/tcp":{}},"Volumes":{"/b":{},"/a":{}},"Labels":{}},
      "RootFS":{"Type":"layers","Layers":["sha256:l1","sha256:l2"]},"GraphDriver":{"Name":"overlay2","Data":{}}})"));
  EXPECT_EQ(JSON(value_from(d)),
            R"({"id":"sha256:1","repoTags":["app:1"],"repoDigests":[],"created":"2024-01-01T00:00:00Z",)"
            R"("architecture":"amd64","os":"linux","size":10,"virtualSize":10,"env":["PATH=/bin"],)"
            R"("exposedPorts":["443/tcp","8080/tcp"],"volumes":["/a","/b"],"rootFSLayers":["sha256:l1","sha256:l2"],)"
            R"("graphDriver":"overlay2"})");
  // A document with only an Id still yields null tag lists and zero sizes. Every other field is
  // left out.
  EXPECT_EQ(JSON(value_from(mapImageDetail(Doc(R"({"Id":"x"})")))),
            R"({"id":"x","repoTags":null,"repoDigests":null,"size":0,"virtualSize":0})");
}

}  // namespace
}  // namespace bk::docker
