// Containers: records built from the Engine's documents, their JSON, and
// the create request and body.
#include "services/docker/container_create.h"
#include "services/docker/containers.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::object;
using boost::json::value_from;
using testing::Doc;
using testing::JSON;

TEST(ContainerTest, StatusNormalisation) {
  struct Case {
    std::string state, want;
  };
  for (const auto& c : std::vector<Case>{{"running", "running"},
                                         {"Exited", "exited"},
                                         {"PAUSED", "paused"},
                                         {"", "unknown"},
                                         {"   ", "unknown"},
                                         {" Odd ", " odd "}}) {
    EXPECT_EQ(internal::normalizeContainerStatus(c.state), c.want) << c.state;
  }
  Container got = mapContainer(Doc(R"({"Id":"c1","Names":["/web","/alias"],"State":"Running"})"));
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.State, "Running");
  EXPECT_EQ(got.Name, "web");
}

TEST(ContainerTest, SummaryJSON) {
  auto c = mapContainer(Doc(R"J({
    "Id":"abc","Names":["//double"],"Image":"busybox","ImageID":"sha256:1","State":"exited","Status":"Exited (0)",
    "Created":1700000000,
    "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":53,"Type":"udp"}],
    "Labels":{"b":"2","a":"1"},
    "NetworkSettings":{"Networks":{"bridge":{},"mine":{}}},
    "Mounts":[{"Type":"volume","Name":"v","Source":"/var/lib/v","Destination":"/data","Driver":"local","Mode":"z","RW":true,"Propagation":""}]
  })J"));
  EXPECT_EQ(JSON(value_from(c)),
            R"({"id":"abc","name":"/double","image":"busybox","imageId":"sha256:1","status":"exited","state":"exited",)"
            R"("created":1700000000,"ports":[{"ip":"0.0.0.0","privatePort":80,"publicPort":8080,"type":"tcp"},)"
            R"({"privatePort":53,"type":"udp"}],"networks":["bridge","mine"],)"
            R"("mounts":[{"type":"volume","source":"/var/lib/v","destination":"/data","mode":"z","rw":true}],)"
            R"("labels":{"a":"1","b":"2"}})");
  // Nothing at all: empty lists, never null, except labels as the Engine gave them.
  EXPECT_EQ(JSON(value_from(mapContainer(Doc("{}")))),
            R"({"id":"","name":"","image":"","imageId":"","status":"unknown","state":"","created":0,)"
            R"("ports":[],"networks":[],"mounts":[],"labels":null})");
}

TEST(ContainerTest, DetailJSON) {
  auto d = mapContainerDetail(Doc(R"({
    "Id":"abc","Name":"/web","Image":"sha256:img","Created":"2024-01-02T03:04:05.123456789Z",
    "Config":{"Image":"busybox:latest","Env":["A=1"],"Cmd":["sleep","60"],"Entrypoint":null,"WorkingDir":"/w","Labels":{"x":"y"},"Tty":false},
    "State":{"Status":"Running","Running":true,"Paused":false,"Restarting":false,"Pid":42,"StartedAt":"s","FinishedAt":"f"},
    "HostConfig":{"RestartPolicy":{"Name":"always"},"Privileged":true,"Memory":1048576,"CpuShares":512,"NetworkMode":"bridge"},
    "NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}],"53/udp":null,"9/tcp":[{"HostIp":"","HostPort":"x"}]},
      "Networks":{"bridge":{"IPAddress":"172.17.0.2","Gateway":"172.17.0.1","MacAddress":"02:42","NetworkID":"n1"},"gone":null}},
    "Mounts":[{"Type":"bind","Source":"/h","Destination":"/c","Mode":"rw","RW":true}]
  })"));
  EXPECT_EQ(JSON(value_from(d)),
            R"({"id":"abc","name":"web","image":"busybox:latest","imageId":"sha256:img",)"
            R"("created":"2024-01-02T03:04:05.123456789Z",)"
            R"("state":{"status":"Running","running":true,"paused":false,"restarting":false,"pid":42,"startedAt":"s","finishedAt":"f"},)"
            R"("config":{"env":["A=1"],"cmd":["sleep","60"],"entrypoint":null,"workingDir":"/w"},)"
            R"("hostConfig":{"restartPolicy":"always","privileged":true,"memory":1048576,"cpuShares":512,"networkMode":"bridge"},)"
            R"("ports":[{"ip":"0.0.0.0","privatePort":80,"publicPort":8080,"type":"tcp"},{"ip":"::","privatePort":80,"publicPort":8080,"type":"tcp"},)"
            R"({"privatePort":53,"type":"udp"},{"privatePort":9,"type":"tcp"}],)"
            R"("mounts":[{"type":"bind","source":"/h","destination":"/c","mode":"rw","rw":true}],)"
            R"("networks":{"bridge":{"ipAddress":"172.17.0.2","gateway":"172.17.0.1","macAddress":"02:42","networkID":"n1"}},)"
            R"("labels":{"x":"y"}})");
  // Without configuration, state and host configuration.
  EXPECT_EQ(JSON(value_from(mapContainerDetail(Doc(R"({"Id":"x","Name":"/x"})")))),
            R"({"id":"x","name":"x","image":"","imageId":"","created":"",)"
            R"("state":{"status":"","running":false,"paused":false,"restarting":false,"pid":0,"startedAt":"","finishedAt":""},)"
            R"("config":{"env":null,"cmd":null,"entrypoint":null,"workingDir":""},)"
            R"("hostConfig":{"restartPolicy":"","privileged":false,"memory":0,"cpuShares":0,"networkMode":""},)"
            R"("ports":[],"mounts":[],"networks":{},"labels":{}})");
}

TEST(ContainerTest, CreateBody) {
  auto req = CreateContainerRequest::FromJSON(Doc(R"({
    "name":"web","image":"busybox","env":["A=1"],"command":["sleep","1"],
    "ports":[{"privatePort":80,"publicPort":8080,"type":"tcp"},{"privatePort":80,"publicPort":9090},
             {"privatePort":53,"publicPort":0,"type":"udp","ip":"127.0.0.1"}],
    "volumes":[{"hostPath":"","containerPath":"/skip"},{"hostPath":"/h","containerPath":""},
               {"hostPath":"/data","containerPath":"/d"},{"hostPath":"/ro","containerPath":"/r","mode":"ro"}],
    "memory":1048576,"cpuShares":256,"labels":{"k":"v"},"unknown":true
  })"));
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(JSON(buildCreateBody(*req)),
            R"({"Image":"busybox","Env":["A=1"],"Cmd":["sleep","1"],"Entrypoint":null,"WorkingDir":"",)"
            R"("ExposedPorts":{"80/tcp":{},"53/udp":{}},"Labels":{"k":"v"},)"
            R"("HostConfig":{"Binds":["/data:/d:rw","/ro:/r:ro"],)"
            R"("PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"9090"}],"53/udp":[{"HostIp":"127.0.0.1","HostPort":""}]},)"
            R"("RestartPolicy":{"Name":"unless-stopped"},"Privileged":false,"Memory":1048576,"CpuShares":256}})");

  auto net = CreateContainerRequest::FromJSON(
      Doc(R"({"image":"x","networkMode":"host","restartPolicy":"no","entrypoint":[]})"));
  ASSERT_TRUE(net);
  object body = buildCreateBody(*net);
  EXPECT_EQ(JSON(body.at("HostConfig").at("NetworkMode")), R"("host")");
  EXPECT_EQ(JSON(body.at("HostConfig").at("RestartPolicy")), R"({"Name":"no"})");
  // An empty entry point list is kept: it clears the image's own.
  EXPECT_EQ(JSON(body.at("Entrypoint")), "[]");
}

TEST(ContainerTest, CreateRequestRefusesBadValues) {
  struct Case {
    std::string body, error;
  };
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
    auto r = CreateContainerRequest::FromJSON(Doc(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error);
  }
  auto ok = CreateContainerRequest::FromJSON(Doc(R"({"ports":[{"privatePort":65535,"publicPort":0}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Ports[0].PrivatePort, 65535);
}

}  // namespace
}  // namespace bk::docker
