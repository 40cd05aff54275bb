// The request bodies the handlers decode: the JSON object rule, each
// record's fields, and what the Engine is sent for them.
#include "handlers/requests.h"

#include <gtest/gtest.h>

#include "docker/record_json.h"
#include "support/recorder.h"

namespace bk::handlers {
namespace {

using boost::json::object;
using docker::testing::JSON;

// Wraps DecodeJSON<T> so each test names only the record type; the Result holds either the record
// or an error whose message the tests compare word for word.
template <class T>
Result<T> Decode(std::string_view body) {
  return DecodeJSON<T>(body);
}

// Every record is refused the same way before its fields are read.
TEST(RequestsTest, TheBodyMustBeAJSONObject) {
  // A blank or whitespace-only body counts as empty. Any other top-level value that is not an
  // object is refused with a message naming its JSON kind, such as "array" or "number".
  struct Case { std::string body, error; } cases[] = {
      {"", "request body is empty"},
      {" \n ", "request body is empty"},
      {"[]", "json: cannot unmarshal array into request body of type object"},
      {"5", "json: cannot unmarshal number into request body of type object"},
  };
  for (const auto& c : cases) {
    // The same body goes to three unrelated record types, and all must give the identical message.
    // So the object check is shared, and no field of any record is looked at before it.
    for (auto r : {Decode<PullRequest>(c.body).error(), Decode<docker::CreateVolumeRequest>(c.body).error(),
                   Decode<platform::Settings>(c.body).error()}) {
      EXPECT_EQ(r.message, c.error) << c.body;
    }
  }
  // A truncated object only has to fail here; its message is not pinned.
  EXPECT_FALSE(Decode<MigrationRequest>("{").has_value());
  // Through a request: the body as read.
  auto req = bk::testing::MakeRequest("POST", "/x");
  // The unknown key "other" must not stop decoding; only containerId is checked.
  req.body = R"({"containerId":"c1","other":1})";
  bk::testing::Recorder rec;
  // The exchange ties the request to the recorder, and DecodeBody reads the request's body through
  // it rather than taking a string.
  http::Exchange x(req, rec);
  auto member = DecodeBody<NetworkMemberRequest>(x);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->ContainerId, "c1");
}

TEST(RequestsTest, SmallRecords) {
  auto pull = Decode<PullRequest>(R"({"image":"busybox","tag":"1"})");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->Image + ":" + pull->Tag, "busybox:1");
  // A wrong JSON type is refused, not coerced. The message names the field and the target type but
  // not the value.
  EXPECT_EQ(Decode<PullRequest>(R"({"tag":1})").error().message,
            "json: cannot unmarshal number into field \"tag\" of type string");
  // An explicit null for insecureRegistries is accepted and leaves that member testing false.
  auto mirrors = Decode<MirrorsRequest>(R"({"mirrors":["https://m"],"insecureRegistries":null})");
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(mirrors->Mirrors, (std::vector<std::string>{"https://m"}));
  EXPECT_FALSE(mirrors->InsecureRegistries);
  auto settings = Decode<platform::Settings>(R"({"dataRoot":"/d","autoStart":true})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->DataRoot, "/d");
  EXPECT_TRUE(settings->AutoStart);
  // A string is not turned into a bool even when it reads like one.
  EXPECT_EQ(Decode<MigrationRequest>(R"({"target":"/t","confirm":"yes"})").error().message,
            "json: cannot unmarshal string into field \"confirm\" of type bool");
}

TEST(RequestsTest, CreateContainerBody) {
  // Traced against the body below: the untyped 80→8080 and 80→9090 ports both land on "80/tcp" and
  // only the later 9090 is kept. Port 53 with publicPort 0 gets an empty HostPort. Volumes with an
  // empty host or container path are dropped, and the rest get mode rw unless "ro" is given.
  // "name" and "unknown" do not appear in the body.
  auto req = Decode<docker::CreateContainerRequest>((R"({
    "name":"web","image":"busybox","env":["A=1"],"command":["sleep","1"],
    "ports":[{"privatePort":80,"publicPort":8080,"type":"tcp"},{"privatePort":80,"publicPort":9090},
             {"privatePort":53,"publicPort":0,"type":"udp","ip":"127.0.0.1"}],
    "volumes":[{"hostPath":"","containerPath":"/skip"},{"hostPath":"/h","containerPath":""},
               {"hostPath":"/data","containerPath":"/d"},{"hostPath":"/ro","containerPath":"/r","mode":"ro"}],
    "memory":1048576,"cpuShares":256,"labels":{"k":"v"},"unknown":true
  })"));
  ASSERT_TRUE(req) << req.error().message;
  // Compared as serialized text, so key order counts too. Absent fields still appear with
  // defaults: Entrypoint null, WorkingDir "", restart policy unless-stopped, Privileged false.
  EXPECT_EQ(JSON(docker::buildCreateBody(*req)),
            R"({"Image":"busybox","Env":["A=1"],"Cmd":["sleep","1"],"Entrypoint":null,"WorkingDir":"",)"
            R"("ExposedPorts":{"80/tcp":{},"53/udp":{}},"Labels":{"k":"v"},)"
            R"("HostConfig":{"Binds":["/data:/d:rw","/ro:/r:ro"],)"
            R"("PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"9090"}],"53/udp":[{"HostIp":"127.0.0.1","HostPort":""}]},)"
            R"("RestartPolicy":{"Name":"unless-stopped"},"Privileged":false,"Memory":1048576,"CpuShares":256}})");

  // networkMode and restartPolicy are passed through as given instead of the defaults.
  auto net = Decode<docker::CreateContainerRequest>(
      (R"({"image":"x","networkMode":"host","restartPolicy":"no","entrypoint":[]})"));
  ASSERT_TRUE(net);
  object body = docker::buildCreateBody(*net);
  EXPECT_EQ(JSON(body.at("HostConfig").at("NetworkMode")), R"("host")");
  EXPECT_EQ(JSON(body.at("HostConfig").at("RestartPolicy")), R"({"Name":"no"})");
  // An empty entry point list is kept: it clears the image's own.
  EXPECT_EQ(JSON(body.at("Entrypoint")), "[]");
}

TEST(RequestsTest, CreateContainerRefusesBadValues) {
  struct Case {
    std::string body, error;
  };
  // Out-of-range numbers are quoted in the message (70000, -1), while a wrong JSON kind names only
  // the kind. A non-array "ports" names the Go-style slice type.
  for (const auto& c : std::vector<Case>{
           {R"({"ports":[{"privatePort":70000}]})",
            "json: cannot unmarshal number 70000 into field \"privatePort\" of type uint16"},
           {R"({"ports":[{"publicPort":-1}]})", "json: cannot unmarshal number -1 into field \"publicPort\" of type uint16"},
           {R"({"ports":[{"privatePort":"80"}]})",
            "json: cannot unmarshal string into field \"privatePort\" of type uint16"},
           {R"({"ports":{}})", "json: cannot unmarshal object into field \"ports\" of type []PortMapping"},
           {R"({"image":5})", "json: cannot unmarshal number into field \"image\" of type string"},
           {R"({"memory":"1g"})", "json: cannot unmarshal string into field \"memory\" of type int64"},
       }) {
    auto r = Decode<docker::CreateContainerRequest>((c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error);
  }
  // 65535 is the top of uint16 and is accepted, and a publicPort of 0 is allowed.
  auto ok = Decode<docker::CreateContainerRequest>((R"({"ports":[{"privatePort":65535,"publicPort":0}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Ports[0].PrivatePort, 65535);
}

TEST(RequestsTest, CreateNetworkBody) {
  struct Case {
    std::string request, want;
  };
  // With only a name, the driver defaults to bridge and Options and Labels are null. Gateway or
  // ipRange without a subnet adds no IPAM block. The name is not trimmed. EnableIPv6 appears only
  // in the case that sets it, and IPAM Config carries the subnet and gateway.
  std::vector<Case> cases = {
      {R"({"name":"n"})", R"({"Name":"n","Driver":"bridge","Internal":false,"Attachable":false,"Options":null,"Labels":null})"},
      {R"({"name":"n","gateway":"10.1.0.1","ipRange":"10.1.0.0/25"})",
       R"({"Name":"n","Driver":"bridge","Internal":false,"Attachable":false,"Options":null,"Labels":null})"},
      {R"({"name":" n ","driver":"macvlan","subnet":"10.1.0.0/24","gateway":"10.1.0.1","enableIPv6":true,"internal":true,"attachable":true,"labels":{"a":"b"},"options":{"o":"p"}})",
       R"({"Name":" n ","Driver":"macvlan","EnableIPv6":true,"IPAM":{"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"}]},)"
       R"("Internal":true,"Attachable":true,"Options":{"o":"p"},"Labels":{"a":"b"}})"},
  };
  for (const auto& c : cases) {
    auto req = Decode<docker::CreateNetworkRequest>((c.request));
    ASSERT_TRUE(req);
    EXPECT_EQ(JSON(docker::buildNetworkCreateBody(*req)), c.want);
  }
}

}  // namespace
}  // namespace bk::handlers
