// Containers: records built from the Engine's documents and their JSON (the
// create request and body: handlers/requests_test.cpp).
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

// Status is the Engine's State in lower case, and empty or whitespace-only text becomes "unknown".
// Other text keeps its surrounding spaces, so " Odd " gives " odd ". The raw State is kept
// unchanged in State.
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
    // Each case starts from a fresh summary that holds only Id, so only State differs between
    // cases.
    auto summary = Doc(R"({"Id":"c1"})");
    summary["State"] = c.state;
    EXPECT_EQ(mapContainer(summary).Status, c.want) << c.state;
  }
  // Name is the first entry of Names with its leading slash removed; later names are dropped.
  Container got = mapContainer(Doc(R"({"Id":"c1","Names":["/web","/alias"],"State":"Running"})"));
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.State, "Running");
  EXPECT_EQ(got.Name, "web");
}

// "//double" becomes "/double", so only one slash is stripped. Ports keep their order and leave
// out ip and publicPort when the Engine gives none. Networks lists the keys of
// NetworkSettings.Networks. Mounts keep type, source, destination, mode and rw, dropping Name,
// Driver and Propagation. Labels given as b then a come out as a then b.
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

// The detail takes image from Config.Image and imageId from the top-level Image. Each host binding
// under a port key becomes its own entry, with "80/tcp" split into privatePort 80 and type tcp. A
// null binding list still yields one entry with just the port and type. A HostPort that is not a
// number ("x") and an empty HostIp are left out. A network whose value is null ("gone") is
// dropped.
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
  // Config keeps a null entrypoint as null and leaves out Image, Labels and Tty, while labels are
  // taken from Config.Labels. With none of Config, State or HostConfig present, env and cmd are
  // null. Ports and mounts are still empty lists, and networks and labels are empty objects,
  // unlike the summary, whose labels are null.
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

}  // namespace
}  // namespace bk::docker
