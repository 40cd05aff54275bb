// Records built from Engine documents, request bodies, and the arithmetic
// of statistics and pull progress.
#include "services/docker/types.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/json.h"

namespace bk::docker {
namespace {

using boost::json::object;
using boost::json::value;

// Parses text that must be a JSON object; the tests only ever pass objects.
object Doc(std::string_view text) { return boost::json::parse(text).as_object(); }
std::string JSON(const value& v) { return json::Marshal(v); }

// ---- containers ----

TEST(ContainerTest, StatusNormalisation) {
  struct Case {
    std::string state, want;
  };
  // Status is the state in lower case; an empty or blank state becomes "unknown", while
  // surrounding spaces of any other state are kept.
  for (const auto& c : std::vector<Case>{{"running", "running"},
                                         {"Exited", "exited"},
                                         {"PAUSED", "paused"},
                                         {"", "unknown"},
                                         {"   ", "unknown"},
                                         {" Odd ", " odd "}}) {
    EXPECT_EQ(normalizeContainerStatus(c.state), c.want) << c.state;
  }
  // Status is normalised but State stays as the Engine gave it, and Name is the first entry of
  // Names with its leading slash removed.
  Container got = mapContainer(Doc(R"({"Id":"c1","Names":["/web","/alias"],"State":"Running"})"));
  EXPECT_EQ(got.Status, "running");
  EXPECT_EQ(got.State, "Running");
  EXPECT_EQ(got.Name, "web");
}

TEST(ContainerTest, SummaryJSON) {
  // Only one leading slash is stripped, so "//double" becomes "/double". Labels come out sorted by
  // key, networks are the keys of NetworkSettings.Networks, and mounts drop Name, Driver and
  // Propagation. A port without IP or PublicPort omits both fields.
  auto c = mapContainer(Doc(R"J({
    "Id":"abc","Names":["//double"],"Image":"busybox","ImageID":"sha256:1","State":"exited","Status":"Exited (0)",
    "Created":1700000000,
    "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":53,"Type":"udp"}],
    "Labels":{"b":"2","a":"1"},
    "NetworkSettings":{"Networks":{"bridge":{},"mine":{}}},
    "Mounts":[{"Type":"volume","Name":"v","Source":"/var/lib/v","Destination":"/data","Driver":"local","Mode":"z","RW":true,"Propagation":""}]
  })J"));
  EXPECT_EQ(JSON(c.ToJSON()),
            R"({"id":"abc","name":"/double","image":"busybox","imageId":"sha256:1","status":"exited","state":"exited",)"
            R"("created":1700000000,"ports":[{"ip":"0.0.0.0","privatePort":80,"publicPort":8080,"type":"tcp"},)"
            R"({"privatePort":53,"type":"udp"}],"networks":["bridge","mine"],)"
            R"("mounts":[{"type":"volume","source":"/var/lib/v","destination":"/data","mode":"z","rw":true}],)"
            R"("labels":{"a":"1","b":"2"}})");
  // Nothing at all: empty lists, never null, except labels as the Engine gave them.
  EXPECT_EQ(JSON(mapContainer(Doc("{}")).ToJSON()),
            R"({"id":"","name":"","image":"","imageId":"","status":"unknown","state":"","created":0,)"
            R"("ports":[],"networks":[],"mounts":[],"labels":null})");
}

TEST(ContainerTest, DetailJSON) {
  // The output image comes from Config.Image and imageId from the top-level Image. Each binding of
  // a port becomes its own entry; a null binding list, or a HostPort that is not a number such as
  // "x", yields an entry with neither ip nor publicPort. A null network entry ("gone") is dropped,
  // and the restart policy shrinks to its name.
  auto d = mapContainerDetail(Doc(R"({
    "Id":"abc","Name":"/web","Image":"sha256:img","Created":"2024-01-02T03:04:05.123456789Z",
    "Config":{"Image":"busybox:latest","Env":["A=1"],"Cmd":["sleep","60"],"Entrypoint":null,"WorkingDir":"/w","Labels":{"x":"y"},"Tty":false},
    "State":{"Status":"Running","Running":true,"Paused":false,"Restarting":false,"Pid":42,"StartedAt":"s","FinishedAt":"f"},
    "HostConfig":{"RestartPolicy":{"Name":"always"},"Privileged":true,"Memory":1048576,"CpuShares":512,"NetworkMode":"bridge"},
    "NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}],"53/udp":null,"9/tcp":[{"HostIp":"","HostPort":"x"}]},
      "Networks":{"bridge":{"IPAddress":"172.17.0.2","Gateway":"172.17.0.1","MacAddress":"02:42","NetworkID":"n1"},"gone":null}},
    "Mounts":[{"Type":"bind","Source":"/h","Destination":"/c","Mode":"rw","RW":true}]
  })"));
  EXPECT_EQ(JSON(d.ToJSON()),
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
  EXPECT_EQ(JSON(mapContainerDetail(Doc(R"({"Id":"x","Name":"/x"})")).ToJSON()),
            R"({"id":"x","name":"x","image":"","imageId":"","created":"",)"
            R"("state":{"status":"","running":false,"paused":false,"restarting":false,"pid":0,"startedAt":"","finishedAt":""},)"
            R"("config":{"env":null,"cmd":null,"entrypoint":null,"workingDir":""},)"
            R"("hostConfig":{"restartPolicy":"","privileged":false,"memory":0,"cpuShares":0,"networkMode":""},)"
            R"("ports":[],"mounts":[],"networks":{},"labels":{}})");
}

TEST(ContainerTest, CreateBody) {
  // Unknown keys are ignored. Two mappings for 80/tcp leave only the later one, 9090; a missing
  // type means tcp; publicPort 0 becomes an empty HostPort. Volumes with an empty host or
  // container path are skipped, a missing mode becomes rw, and the restart policy defaults to
  // unless-stopped.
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

  // networkMode and restartPolicy, when given, pass straight into HostConfig.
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
  // Errors name the JSON kind, the field and the target type. 70000 and −1 fall outside uint16,
  // and a string, an object or a number in the wrong place is refused rather than converted.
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
  // 65535 is the upper bound of uint16 and is accepted.
  auto ok = CreateContainerRequest::FromJSON(Doc(R"({"ports":[{"privatePort":65535,"publicPort":0}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Ports[0].PrivatePort, 65535);
}

// ---- logs and stats ----

TEST(LogLineWriterTest, SplitsLines) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  // Lines split on newline and lose all trailing carriage returns, and lines empty after that are
  // not sent. In the long case the first 65536 x's go out at once; the other 34464 wait and are
  // topped up with 31072 y's to a full 64 KiB piece. The remaining 18928 y's end at the newline,
  // and "z" comes with Flush.
  std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"par", "tial\nrest"}, {"partial", "rest"}},  // the last line comes with the final flush
      {{"crlf\r\n"}, {"crlf"}},
      {{"many\r\r\r\n"}, {"many"}},
      {{"\r\r\n", "\n", "\r"}, {}},  // only carriage returns or nothing: never sent
      {{"a\rb\n"}, {"a\rb"}},        // a carriage return inside stays
      // A line without end is sent in pieces of 64 KiB, never held whole.
      {{std::string(100000, 'x'), std::string(50000, 'y') + "\nz"},
       {std::string(65536, 'x'), std::string(34464, 'x') + std::string(31072, 'y'), std::string(18928, 'y'), "z"}},
  };
  for (const auto& c : cases) {
    std::vector<LogStreamEvent> got;
    // The clock always returns 86400 seconds, so every event carries the timestamp of 1970-01-02
    // at midnight.
    logLineWriter w("stderr", [&](const LogStreamEvent& e) { got.push_back(e); }, [] { return int64_t{86400}; });
    for (const auto& s : c.writes) w.Write(s);
    // Without Flush a final line with no newline would never be sent.
    w.Flush();
    std::vector<std::string> lines;
    for (const auto& e : got) {
      lines.push_back(e.Line);
      EXPECT_EQ(e.Stream, "stderr");
      EXPECT_EQ(e.Timestamp, "1970-01-02T00:00:00Z");
    }
    EXPECT_EQ(lines, c.want);
  }
  // An empty timestamp is left out of the JSON entirely.
  EXPECT_EQ(JSON(LogStreamEvent{"l", "stdout", ""}.ToJSON()), R"({"line":"l","stream":"stdout"})");
  EXPECT_EQ(JSON(LogStreamEvent{"a\nb", "stdout", "t"}.ToJSON()), R"({"line":"a\nb","stream":"stdout","timestamp":"t"})");
}

constexpr uint64_t kMiB = 1024 * 1024;

// Usage is fixed at 100 MiB so that only the limit and the subtracted figure change per case.
std::string MemoryDoc(std::string_view stats, uint64_t limit) {
  return R"({"memory_stats":{"usage":)" + std::to_string(100 * kMiB) + R"(,"limit":)" + std::to_string(limit) +
         R"(,"stats":)" + std::string(stats) + "}}";
}

// Same rule as above: 100−30 = 70 MiB is 35% of 200 MiB; an inactive_file larger than usage falls
// back to cache; a zero limit gives 0%.
TEST(StatsTest, MemoryArithmetic) {
  struct Case {
    std::string name, stats;
    uint64_t limit, want;
    double percent;
  };
  std::string i30 = std::to_string(30 * kMiB), c50 = std::to_string(50 * kMiB), i120 = std::to_string(120 * kMiB);
  std::vector<Case> cases = {
      {"inactive_file first", R"({"inactive_file":)" + i30 + R"(,"cache":)" + c50 + "}", 200 * kMiB, 70 * kMiB, 35},
      {"cache without inactive_file", R"({"cache":)" + c50 + "}", 200 * kMiB, 50 * kMiB, 25},
      {"inactive_file too large falls back to cache", R"({"inactive_file":)" + i120 + R"(,"cache":)" + c50 + "}",
       200 * kMiB, 50 * kMiB, 25},
      {"neither", "{}", 400 * kMiB, 100 * kMiB, 25},
      {"zero limit", "{}", 0, 100 * kMiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = mapContainerStats(Doc(MemoryDoc(c.stats, c.limit)), 0);
    EXPECT_EQ(s.MemoryUsage, c.want);
    EXPECT_EQ(s.MemoryLimit, c.limit);
    EXPECT_DOUBLE_EQ(s.MemoryPercent, c.percent);
  }
}

// Percent is (usage delta ÷ system delta) × CPU count × 100, where the count comes from
// online_cpus, else percpu_usage length, else 1; a non-positive delta gives 0.
TEST(StatsTest, CPUNetworkAndTime) {
  struct Case {
    std::string name, cpu, precpu;
    double want;
  };
  std::vector<Case> cases = {
      {"online cpus", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 40},
      {"per-cpu entries count", R"({"cpu_usage":{"total_usage":300,"percpu_usage":[1,2,3,4]},"system_cpu_usage":2000})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 80},
      {"no count at all uses one", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 20},
      {"equal totals", R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":2000,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 0},
      {"system went back", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":500,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = mapContainerStats(Doc(R"({"cpu_stats":)" + c.cpu + R"(,"precpu_stats":)" + c.precpu + "}"), 0);
    EXPECT_DOUBLE_EQ(s.CPUPercent, c.want);
  }

  auto s = mapContainerStats(Doc(R"({"id":"c1","name":"/web","read":"2024-05-06T07:08:09.987654321+02:00",
      "networks":{"eth0":{"rx_bytes":10,"tx_bytes":1},"eth1":{"rx_bytes":5,"tx_bytes":2}}})"),
                             0);
  EXPECT_EQ(s.ID, "c1");
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.NetworkRx, 15u);
  EXPECT_EQ(s.NetworkTx, 3u);
  EXPECT_EQ(s.Timestamp, "2024-05-06T05:08:09Z");
  // The zero time and a missing "read" both fall back to the 60 seconds passed in.
  EXPECT_EQ(mapContainerStats(Doc(R"({"read":"0001-01-01T00:00:00Z"})"), 60).Timestamp, "1970-01-01T00:01:00Z");
  EXPECT_EQ(mapContainerStats(Doc("{}"), 60).Timestamp, "1970-01-01T00:01:00Z");
  // This serialization carries no block I/O fields.
  EXPECT_EQ(JSON(s.ToJSON()),
            R"({"id":"c1","name":"web","cpuPercent":0,"memoryUsage":0,"memoryLimit":0,"memoryPercent":0,)"
            R"("networkRx":15,"networkTx":3,"timestamp":"2024-05-06T05:08:09Z"})");
}

TEST(StatsTest, Totals) {
  // Empty input gives zero totals, an empty container list and the given timestamp.
  auto none = buildDockerStats({}, 1234);
  EXPECT_EQ(JSON(none.ToJSON()),
            R"({"containers":[],"summary":{"totalCPU":0,"totalMemoryUsage":0,"totalMemoryLimit":0,)"
            R"("totalNetworkRx":0,"totalNetworkTx":0,"containerCount":0},"timestamp":1234})");
  ContainerStats a, b;
  a.CPUPercent = 80.5;
  a.MemoryUsage = 10;
  a.MemoryLimit = 100;
  a.NetworkRx = 1;
  a.NetworkTx = 2;
  b.CPUPercent = 70;
  b.MemoryUsage = 5;
  b.MemoryLimit = 50;
  b.NetworkRx = 3;
  b.NetworkTx = 4;
  // Totals are plain sums per field, and CPU is not capped.
  auto two = buildDockerStats({a, b}, 5);
  EXPECT_DOUBLE_EQ(two.Summary.TotalCPU, 150.5);  // may exceed 100
  EXPECT_EQ(two.Summary.TotalMemoryUsage, 15u);
  EXPECT_EQ(two.Summary.TotalMemoryLimit, 150u);
  EXPECT_EQ(two.Summary.TotalNetworkRx, 4u);
  EXPECT_EQ(two.Summary.TotalNetworkTx, 6u);
  EXPECT_EQ(two.Summary.ContainerCount, 2);
}

// ---- images and pulls ----

TEST(ImageTest, Records) {
  // ParentId and SharedSize are dropped, a null RepoTags stays null, and a Containers value of −1
  // is passed through.
  auto i = mapImage(Doc(R"({"Id":"sha256:1","ParentId":"","RepoTags":null,"RepoDigests":["r@sha256:2"],
      "Created":5,"Size":6,"SharedSize":-1,"VirtualSize":7,"Labels":null,"Containers":-1})"));
  EXPECT_EQ(JSON(i.ToJSON()),
            R"({"id":"sha256:1","repoTags":null,"repoDigests":["r@sha256:2"],"created":5,"size":6,)"
            R"("virtualSize":7,"labels":null,"containers":-1})");

  // Exposed ports and volumes become sorted lists of their keys. The empty Author, the null Cmd
  // and the empty Labels do not appear, and GraphDriver shrinks to its name.
  auto d = mapImageDetail(Doc(R"({"Id":"sha256:1","RepoTags":["app:1"],"RepoDigests":[],"Created":"2024-01-01T00:00:00Z",
      "Author":"","Architecture":"amd64","Os":"linux","Size":10,"VirtualSize":10,
      "Config":{"Env":["PATH=/bin"],"Cmd":null,"ExposedPorts":{"8080/tcp":{},"443/tcp":{}},"Volumes":{"/b":{},"/a":{}},"Labels":{}},
      "RootFS":{"Type":"layers","Layers":["sha256:l1","sha256:l2"]},"GraphDriver":{"Name":"overlay2","Data":{}}})"));
  EXPECT_EQ(JSON(d.ToJSON()),
            R"({"id":"sha256:1","repoTags":["app:1"],"repoDigests":[],"created":"2024-01-01T00:00:00Z",)"
            R"("architecture":"amd64","os":"linux","size":10,"virtualSize":10,"env":["PATH=/bin"],)"
            R"("exposedPorts":["443/tcp","8080/tcp"],"volumes":["/a","/b"],"rootFSLayers":["sha256:l1","sha256:l2"],)"
            R"("graphDriver":"overlay2"})");
  // With only an id, the tag and digest lists are null and sizes are 0, while the other optional
  // fields are omitted.
  EXPECT_EQ(JSON(mapImageDetail(Doc(R"({"Id":"x"})")).ToJSON()),
            R"({"id":"x","repoTags":null,"repoDigests":null,"size":0,"virtualSize":0})");
}

TEST(PullTest, Reference) {
  struct Case {
    std::string image, tag, want;
  };
  // The tag is appended only when it is non-empty and the image contains no colon at all, so
  // "localhost:5000/app" is returned unchanged even with tag 1.0.
  for (const auto& c : std::vector<Case>{{"app", "1.0", "app:1.0"},
                                         {"app", "", "app"},
                                         {"app:latest", "1.0", "app:latest"},
                                         {"localhost:5000/app", "1.0", "localhost:5000/app"},
                                         {"localhost:5000/app", "", "localhost:5000/app"},
                                         {"library/app", "2", "library/app:2"}}) {
    EXPECT_EQ(pullReference(c.image, c.tag), c.want) << c.image << " " << c.tag;
  }
}

TEST(PullTest, LayerCompletion) {
  // Matching ignores letter case and surrounding spaces; "Verifying Checksum" and "Already exists"
  // also count as complete.
  for (std::string s : {"Pull complete", "Already exists", "download COMPLETE", "  Verifying Checksum  "}) {
    EXPECT_TRUE(isLayerComplete(s)) << s;
  }
  for (std::string s : {"Extracting", "Downloading", "Waiting", "Pulling fs layer", ""}) {
    EXPECT_FALSE(isLayerComplete(s)) << s;
  }
}

PullMessage Msg(std::string_view line) {
  auto m = PullMessage::Parse(line);
  EXPECT_TRUE(m) << line;
  return *m;
}

// Progress is the layer's current ÷ total × 100, and overall progress is the sum of current over
// the sum of total. Layer b at 50/300 gives 16.67%, and overall becomes (25+50)/(100+300) =
// 18.75%.
TEST(PullTest, ProgressArithmetic) {
  std::map<std::string, PullLayerProgress> layers;
  // The "Pulling from" message has an id too, so it is counted as a layer.
  auto ev = buildPullProgressEvent(layers, Msg(R"({"status":"Pulling from library/app","id":"1.0"})"));
  EXPECT_EQ(ev.TotalLayers, 1);  // any id counts as a layer

  layers.clear();
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Pulling fs layer","progressDetail":{},"id":"a"})"));
  EXPECT_EQ(ev.TotalLayers, 1);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 0);  // no totals, nothing complete
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Downloading","progressDetail":{"current":25,"total":100},"id":"a"})"));
  EXPECT_DOUBLE_EQ(ev.Progress, 25);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 25);
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Downloading","progressDetail":{"current":50,"total":300},"id":"b"})"));
  EXPECT_NEAR(ev.Progress, 16.6667, 1e-3);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 75.0 / 400 * 100);
  EXPECT_EQ(ev.TotalLayers, 2);
  // No detail: the layer keeps its numbers.
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Download complete","id":"a"})"));
  EXPECT_EQ(layers["a"].Current, 25);
  EXPECT_EQ(layers["a"].Total, 100);
  EXPECT_TRUE(layers["a"].Complete);
  EXPECT_EQ(ev.CompletedLayers, 1);
  EXPECT_DOUBLE_EQ(ev.Progress, 0);
  // A later status clears the mark again.
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Extracting","progressDetail":{"current":10,"total":100},"id":"a"})"));
  EXPECT_FALSE(layers["a"].Complete);
  EXPECT_EQ(ev.CompletedLayers, 0);
  // An empty detail resets the layer's numbers.
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Pull complete","progressDetail":{},"id":"a"})"));
  EXPECT_EQ(layers["a"].Current, 0);
  EXPECT_EQ(layers["a"].Total, 0);
  EXPECT_TRUE(layers["a"].Complete);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 50.0 / 300 * 100);
  // Messages without an id leave the map alone.
  auto before = layers;
  ev = buildPullProgressEvent(layers, Msg(R"({"status":"Digest: sha256:abc"})"));
  EXPECT_EQ(ev.ID, "");
  EXPECT_EQ(layers.size(), before.size());
  EXPECT_EQ(ev.TotalLayers, 2);
}

// No layer has totals here, so overall is complete layers ÷ all layers × 100: a and b of three
// give 66.67%.
TEST(PullTest, OverallIsTheShareOfCompleteLayersWithoutTotals) {
  std::map<std::string, PullLayerProgress> layers;
  buildPullProgressEvent(layers, Msg(R"({"status":"Already exists","progressDetail":{},"id":"a"})"));
  buildPullProgressEvent(layers, Msg(R"({"status":"Waiting","id":"b"})"));
  buildPullProgressEvent(layers, Msg(R"({"status":"Waiting","id":"c"})"));
  auto ev = buildPullProgressEvent(layers, Msg(R"({"status":"Pull complete","id":"b"})"));
  EXPECT_NEAR(ev.OverallProgress, 200.0 / 3, 1e-9);
  EXPECT_EQ(ev.CompletedLayers, 2);
  EXPECT_EQ(ev.TotalLayers, 3);
}

TEST(PullTest, EventJSONAndMessages) {
  std::map<std::string, PullLayerProgress> layers;
  auto ev = buildPullProgressEvent(layers, Msg(R"({"status":"Downloading","progressDetail":{"current":1,"total":4},"id":"l1","progress":"[=>  ]"})"));
  // The raw progress bar string is not carried into the event; the layers map holds each layer's
  // latest state.
  EXPECT_EQ(JSON(ev.ToJSON()),
            R"({"id":"l1","status":"Downloading","progress":25,"overallProgress":25,"completedLayers":0,)"
            R"("totalLayers":1,"layers":{"l1":{"id":"l1","status":"Downloading","current":1,"total":4,"complete":false}}})");
  // An error line fills HasErrorDetail and its message; non-JSON text and JSON that is not an
  // object both fail to parse.
  auto err = Msg(R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})");
  EXPECT_TRUE(err.HasErrorDetail);
  EXPECT_EQ(err.ErrorDetailMessage, "manifest unknown");
  EXPECT_FALSE(PullMessage::Parse("not json"));
  EXPECT_FALSE(PullMessage::Parse(R"("a string")"));
  EXPECT_FALSE(Msg(R"({"status":"x","progressDetail":null})").HasDetail);
}

// ---- networks, volumes ----

TEST(NetworkTest, Mapping) {
  // IPAM options and auxiliary addresses are dropped, as are EnableIPv6 and the container endpoint
  // and MAC fields. The creation time loses its fraction but keeps its offset.
  auto n = mapNetwork(Doc(R"({"Name":"mine","Id":"n1","Created":"2024-03-04T05:06:07.123456+02:00","Scope":"local",
      "Driver":"bridge","EnableIPv6":false,"IPAM":{"Driver":"default","Options":null,
      "Config":[{"Subnet":"10.9.0.0/24","Gateway":"10.9.0.1","AuxiliaryAddresses":{"a":"b"}}]},
      "Internal":true,"Attachable":false,"Containers":{"c1":{"Name":"web","EndpointID":"e","MacAddress":"m",
      "IPv4Address":"10.9.0.2/24","IPv6Address":""}},"Options":{},"Labels":{"a":"b"}})"));
  EXPECT_EQ(JSON(n.ToJSON()),
            R"({"id":"n1","name":"mine","driver":"bridge","scope":"local","internal":true,"attachable":false,)"
            R"("ipam":{"driver":"default","config":[{"subnet":"10.9.0.0/24","gateway":"10.9.0.1"}]},)"
            R"("containers":{"c1":{"name":"web","ipv4Address":"10.9.0.2/24","ipv6Address":""}},)"
            R"("created":"2024-03-04T05:06:07+02:00","labels":{"a":"b"},"options":{}})");
  // A null IPAM config becomes an empty list, missing containers an empty object, and ".5Z" is cut
  // to whole seconds.
  auto bare = mapNetwork(Doc(R"({"Name":"none","Created":"2024-03-04T05:06:07.5Z","IPAM":{"Config":null}})"));
  auto j = bare.ToJSON().as_object();
  EXPECT_EQ(JSON(j.at("ipam")), R"({"driver":"","config":[]})");
  EXPECT_EQ(JSON(j.at("containers")), "{}");
  EXPECT_EQ(JSON(j.at("created")), R"("2024-03-04T05:06:07Z")");
}

TEST(NetworkTest, CreateBody) {
  struct Case {
    std::string request, want;
  };
  // Driver defaults to bridge and the name is not trimmed. IPAM is sent only with a subnet, so a
  // gateway or range alone is dropped; EnableIPv6 appears only when true, and absent options and
  // labels are null.
  std::vector<Case> cases = {
      {R"({"name":"n"})", R"({"Name":"n","Driver":"bridge","Internal":false,"Attachable":false,"Options":null,"Labels":null})"},
      {R"({"name":"n","gateway":"10.1.0.1","ipRange":"10.1.0.0/25"})",
       R"({"Name":"n","Driver":"bridge","Internal":false,"Attachable":false,"Options":null,"Labels":null})"},
      {R"({"name":" n ","driver":"macvlan","subnet":"10.1.0.0/24","gateway":"10.1.0.1","enableIPv6":true,"internal":true,"attachable":true,"labels":{"a":"b"},"options":{"o":"p"}})",
       R"({"Name":" n ","Driver":"macvlan","EnableIPv6":true,"IPAM":{"Driver":"default","Config":[{"Subnet":"10.1.0.0/24","Gateway":"10.1.0.1"}]},)"
       R"("Internal":true,"Attachable":true,"Options":{"o":"p"},"Labels":{"a":"b"}})"},
  };
  for (const auto& c : cases) {
    auto req = CreateNetworkRequest::FromJSON(Doc(c.request));
    ASSERT_TRUE(req);
    EXPECT_EQ(JSON(buildNetworkCreateBody(*req)), c.want);
  }
}

TEST(VolumeTest, UsageAndRecords) {
  // Only mounts of type volume with a non-empty name are counted, once per mount, so a volume
  // mounted twice in one container lists that container twice. A container without names is
  // recorded as "".
  auto containers = boost::json::parse(R"([
    {"Names":["/a"],"Mounts":[{"Type":"volume","Name":"data"},{"Type":"volume","Name":"data"},{"Type":"bind","Name":"","Source":"/x"}]},
    {"Names":["/b"],"Mounts":[{"Type":"volume","Name":"data"},{"Type":"volume","Name":""}]},
    {"Names":[],"Mounts":[{"Type":"volume","Name":"anon"}]},
    {"Names":["/c"],"Mounts":[{"Type":"tmpfs","Name":"data"}]}
  ])").as_array();
  auto usage = volumeUsageByContainer(containers);
  EXPECT_EQ(usage["data"], (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(usage["anon"], (std::vector<std::string>{""}));
  EXPECT_EQ(usage.size(), 2u);

  // usedBy is the list from the usage map for this volume's name.
  auto used = mapVolume(Doc(R"({"Name":"data","Driver":"local","Mountpoint":"/m","CreatedAt":"2024-01-01T00:00:00Z",
      "Labels":null,"Options":{},"Scope":"local"})"),
                        usage);
  EXPECT_EQ(JSON(used.ToJSON()),
            R"({"name":"data","driver":"local","mountpoint":"/m","created":"2024-01-01T00:00:00Z","labels":null,)"
            R"("options":{},"scope":"local","usedBy":["a","a","b"]})");
  // A volume missing from the map gets a null usedBy, not an empty list.
  EXPECT_EQ(JSON(mapVolume(Doc(R"({"Name":"free"})"), usage).ToJSON().at("usedBy")), "null");

  // Engine fields pass through under their own names; an empty Status is dropped, UsageData keeps
  // its values with its keys reordered, and an absent CreatedAt is omitted.
  EXPECT_EQ(JSON(engineVolumeRecord(Doc(R"({"CreatedAt":"2024-01-01T00:00:00Z","Driver":"local","Labels":{},
      "Mountpoint":"/m","Name":"v","Options":null,"Scope":"local","Status":{},"UsageData":{"Size":-1,"RefCount":-1}})"))),
            R"({"Name":"v","Driver":"local","Mountpoint":"/m","CreatedAt":"2024-01-01T00:00:00Z","Labels":{},)"
            R"("Options":null,"Scope":"local","UsageData":{"RefCount":-1,"Size":-1}})");
  EXPECT_EQ(JSON(engineVolumeRecord(Doc(R"({"Name":"v","Status":{"k":1}})"))),
            R"({"Name":"v","Driver":"","Mountpoint":"","Labels":null,"Options":null,"Scope":"","Status":{"k":1}})");
}

TEST(PruneTest, JSON) {
  // Fields are filled in declaration order, matching the order of the JSON keys.
  PruneResult r{1, 2, 3, 4, 5};
  EXPECT_EQ(JSON(r.ToJSON()),
            R"({"containersDeleted":1,"imagesDeleted":2,"networksDeleted":3,"volumesDeleted":4,"spaceReclaimed":5})");
}

TEST(TimeTest, FormatTimeSeconds) {
  struct Case {
    std::string in, want;
  };
  // The fraction is dropped, +00:00 becomes Z and other offsets stay; an empty or unparsable text
  // yields the zero time.
  for (const auto& c : std::vector<Case>{{"2024-01-02T03:04:05.999999999Z", "2024-01-02T03:04:05Z"},
                                         {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
                                         {"2024-01-02T03:04:05.1-07:00", "2024-01-02T03:04:05-07:00"},
                                         {"", "0001-01-01T00:00:00Z"},
                                         {"yesterday", "0001-01-01T00:00:00Z"}}) {
    EXPECT_EQ(formatTimeSeconds(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace bk::docker
