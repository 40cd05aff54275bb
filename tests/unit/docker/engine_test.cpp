// Engine operations against a scripted Engine: what they ask the Engine
// and how they treat its failures.
#include "services/docker/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_engine.h"

namespace bk::docker {
namespace {

using bk::testing::FakeEngine;
using bk::testing::FakeRequest;
using bk::testing::EngineEnv;
using namespace std::chrono_literals;

// The request's path without the version prefix and the query.
std::string PathOf(const FakeRequest& r) {
  // For example, "/v1.41/containers/a/stats?stream=0" becomes "/containers/a/stats"; 6 is the
  // length of "/v1.41".
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path.starts_with("/v1.41")) path.erase(0, 6);
  return path;
}

// An Engine that answers each path (as sent, without the version prefix and
// the query) from a table; anything else is a 404. The test thread changes
// the table while the fake's thread may still be sending an earlier answer,
// so the handler sends a copy taken under mu.
struct Scripted {
  void Set(const std::string& path, std::string answer) {
    std::lock_guard lock(mu);
    answers[path] = std::move(answer);
  }

  std::mutex mu;
  std::map<std::string, std::string> answers;  // path -> raw answer; guarded by mu
  // Declared after mu and answers so both exist before the fake's thread can run this handler. env
  // comes after engine because it reads engine.Host().
  FakeEngine engine{[this](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    // The answer is copied under the lock and written outside it, so Set never waits on a slow
    // write.
    std::string answer = FakeEngine::Answer(404, R"({"message":"page not found"})");
    {
      std::lock_guard lock(mu);
      if (auto it = answers.find(PathOf(r)); it != answers.end()) answer = it->second;
    }
    FakeEngine::Write(fd, answer);
  }};
  EngineEnv env{engine.Host()};

  // The targets of every request but the pings.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : engine.Requests()) {
      if (r.target != "/_ping") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
};

// The first case expects "not json" to produce no event, the CRLF ending to be accepted, and the
// error line to give an error event without ending the pull. The last line, which has no line
// feed, still counts, and a final "complete" event follows. A 65535-byte line passes; a longer one
// fails the pull after the events of the lines before it.
TEST(EngineTest, PullEventsAndReadFailures) {
  struct Case {
    std::string name, body;
    std::vector<std::string> events;
    std::string error;  // of PullImage; "" for none
  };
  std::string lines = R"({"status":"Pulling from library/app","id":"1.0"})"
                      "\nnot json\n"
                      R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"id":"a"})"
                      "\r\n"
                      R"({"errorDetail":{"message":"boom"},"error":"boom"})"
                      "\n"
                      R"({"status":"Pull complete","progressDetail":{},"id":"a"})";  // no final line feed
  std::vector<Case> cases = {
      {"an Engine error mid-stream, then a clean end", lines,
       {"progress", "progress", "error", "progress", "complete"}, ""},
      {"a line just under the limit", std::string(65535, ' ') + "\n" + R"({"status":"s"})",
       {"progress", "complete"}, ""},
      {"a line over 64 KiB that ends in the same read", R"({"status":"s"})"
                                                        "\n" + std::string(65537, ' ') + "\n",
       {"progress"}, "line longer than 65536 bytes"},
      {"a line over 64 KiB without a line feed", std::string(200000, 'x'), {}, "line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.Set("/images/create", FakeEngine::Answer(200, c.body));
    std::vector<std::string> names;
    std::vector<PullProgressEvent> events;
    // A fresh Engine reads the DOCKER_HOST that Scripted's env set.
    auto st = Engine().PullImage(Context::Background(), "app", "1.0",
                                  [&](std::string_view name, const PullProgressEvent& ev) {
                                    names.emplace_back(name);
                                    events.push_back(ev);
                                  });
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error);
    EXPECT_EQ(s.Targets(), std::vector<std::string>{"POST /v1.41/images/create?fromImage=app&tag=1.0"});
    if (c.events.size() == 5) {
      EXPECT_EQ(events[2].Error, "boom");
      const auto& done = events.back();
      EXPECT_EQ(done.ID, "app:1.0");
      EXPECT_EQ(done.Image, "app:1.0");
      EXPECT_EQ(done.TotalLayers, 1);  // "a"; "1.0" is the tag pulled
      EXPECT_EQ(done.CompletedLayers, 1);
      EXPECT_EQ(events[0].TotalLayers, 0);
      // The final event reports full progress, while the first, before any layer is seen, counts
      // no layers.
      EXPECT_DOUBLE_EQ(done.OverallProgress, 100);
    }
  }
}

// The id "c 1" must be escaped as c%201 in the path. Stop and restart send t=10, and only a forced
// remove adds force=1.
TEST(EngineTest, ContainerActionQueries) {
  Scripted s;
  std::string none = "HTTP/1.1 204 No Content\r\n\r\n";
  // Keys are paths as sent, so they are written in escaped form.
  for (std::string p : {"/containers/c%201/stop", "/containers/c%201/restart", "/containers/c%201"}) {
    s.Set(p, none);
  }
  Engine svc;
  auto ctx = Context::Background();
  ASSERT_TRUE(svc.StopContainer(ctx, "c 1"));
  ASSERT_TRUE(svc.RestartContainer(ctx, "c 1"));
  ASSERT_TRUE(svc.RemoveContainer(ctx, "c 1", false));
  ASSERT_TRUE(svc.RemoveContainer(ctx, "c 1", true));
  EXPECT_EQ(s.Targets(), (std::vector<std::string>{
                             "POST /v1.41/containers/c%201/stop?t=10",
                             "POST /v1.41/containers/c%201/restart?t=10",
                             "DELETE /v1.41/containers/c%201",
                             "DELETE /v1.41/containers/c%201?force=1",
                         }));
}

// The first run must stop after the failing image prune, so networks and volumes are never asked.
// In the second run, both the Untagged and the Deleted entries count as deleted images (2). A null
// volume list counts 0, and the space is 10+100+1000 = 1110.
TEST(EngineTest, PruneStopsAtTheFirstFailure) {
  Scripted s;
  s.Set("/containers/prune", FakeEngine::Answer(200, R"({"ContainersDeleted":["a","b"],"SpaceReclaimed":10})"));
  s.Set("/images/prune", FakeEngine::Answer(500, R"({"message":"a prune operation is already running"})"));
  auto r = Engine().PruneSystem(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Error response from daemon: a prune operation is already running");
  EXPECT_EQ(s.Targets(), (std::vector<std::string>{"POST /v1.41/containers/prune", "POST /v1.41/images/prune"}));

  s.Set("/images/prune", FakeEngine::Answer(
      200, R"({"ImagesDeleted":[{"Untagged":"x"},{"Deleted":"sha256:1"}],"SpaceReclaimed":100})"));
  s.Set("/networks/prune", FakeEngine::Answer(200, R"({"NetworksDeleted":["n"]})"));
  s.Set("/volumes/prune", FakeEngine::Answer(200, R"({"VolumesDeleted":null,"SpaceReclaimed":1000})"));
  r = Engine().PruneSystem(Context::Background());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ContainersDeleted, 2);
  EXPECT_EQ(r->ImagesDeleted, 2);
  EXPECT_EQ(r->NetworksDeleted, 1);
  EXPECT_EQ(r->VolumesDeleted, 0);
  EXPECT_EQ(r->SpaceReclaimed, 1110);
}

// The container list only fills UsedBy, so its failure must leave the volumes listed, each marked
// unused.
TEST(EngineTest, VolumeListSurvivesAFailedContainerList) {
  Scripted s;
  s.Set("/volumes", FakeEngine::Answer(200, R"({"Volumes":[{"Name":"v1"},{"Name":"v2"}],"Warnings":null})"));
  s.Set("/containers/json", FakeEngine::Answer(500, R"({"message":"busy"})"));
  auto vols = Engine().ListVolumes(Context::Background());
  ASSERT_TRUE(vols) << vols.error().message;
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0].Name, "v1");
  EXPECT_FALSE((*vols)[0].UsedBy);
  EXPECT_EQ(s.Targets(), (std::vector<std::string>{"GET /v1.41/volumes", "GET /v1.41/containers/json?all=1"}));
}

// The 404 sample for b is dropped, not fatal, and the summary counts only a. The name loses its
// leading '/'.
TEST(EngineTest, AllContainerStatsSkipsFailedSamples) {
  Scripted s;
  s.Set("/containers/json", FakeEngine::Answer(200, R"([{"Id":"a","Names":["/one"]},{"Id":"b","Names":["/two"]}])"));
  s.Set("/containers/a/stats", FakeEngine::Answer(200, R"({"memory_stats":{"usage":10,"limit":100}})"));
  s.Set("/containers/b/stats", FakeEngine::Answer(404, R"({"message":"No such container: b"})"));
  auto all = Engine().AllContainerStats(Context::Background());
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->Containers.size(), 1u);
  EXPECT_EQ(all->Containers[0].ID, "a");
  EXPECT_EQ(all->Containers[0].Name, "one");
  EXPECT_EQ(all->Summary.ContainerCount, 1);
  EXPECT_EQ(all->Summary.TotalMemoryUsage, 10u);
  // The samples are taken side by side: the order of the requests is the
  // Engine's business; each asks for a sample with its previous reading.
  auto targets = s.Targets();
  // Sorted because the samples run in parallel and may arrive in any order.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /v1.41/containers/a/stats?stream=0",
                                               "GET /v1.41/containers/b/stats?stream=0",
                                               "GET /v1.41/containers/json"}));
}

// Eleven containers, more than the limit, so the sampling has to queue. Each handler waits until
// limit samples are in flight and then releases all of them; most records the peak. The 5 s
// timeout lets the test finish instead of hanging when the limit is never reached.
TEST(EngineTest, AllContainerStatsSamplesSideBySideAtMostEightAtOnce) {
  constexpr int kContainers = 11;
  const int limit = static_cast<int>(Engine::kMaxParallelSamples);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool released = false;
  FakeEngine engine([&](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    std::string path = PathOf(r);
    if (path == "/containers/json") {
      std::string list = "[";
      for (int i = 0; i < kContainers; ++i) {
        // Produces entries of the form {"Id":"cN","Names":["/nN"]} for N from 0 to 10.
        list += (i ? "," : "") + std::string(R"({"Id":"c)") + std::to_string(i) + R"(","Names":["/n)" +
                std::to_string(i) + R"("]})";
      }
      return FakeEngine::Write(fd, FakeEngine::Answer(200, list + "]"));
    }
    {
      // Every sample waits until as many are under way as may be; a walk
      // one by one releases them after the first wait and fails below.
      std::unique_lock lock(mu);
      most = std::max(most, ++in_flight);
      // Once set, released stays true, so the samples that come later do not wait.
      if (in_flight >= limit) released = true;
      cv.notify_all();
      if (!cv.wait_for(lock, 5s, [&] { return released; })) released = true;
      --in_flight;
    }
    // "/containers/c3/stats" yields "c3"; its digits also serve as the reported memory usage.
    std::string id = path.substr(std::string("/containers/").size());
    id = id.substr(0, id.find('/'));
    if (id == "c4") return FakeEngine::Write(fd, FakeEngine::Answer(404, R"({"message":"No such container: c4"})"));
    FakeEngine::Write(fd, FakeEngine::Answer(200, R"({"memory_stats":{"usage":)" + id.substr(1) + "}}"));
  });
  EngineEnv env(engine.Host());

  auto all = Engine().AllContainerStats(Context::Background());
  ASSERT_TRUE(all) << all.error().message;
  // Equality shows both that the limit was reached and that it was never exceeded.
  EXPECT_EQ(most, limit);
  // One connection per worker: the first client's and seven siblings'.
  EXPECT_EQ(engine.Connections(), limit);
  std::vector<std::string> names;
  for (const auto& c : all->Containers) {
    names.push_back(c.Name);
    EXPECT_EQ(c.MemoryUsage, std::stoull(c.ID.substr(1)));
  }
  // Names follow the container list's order despite the parallel sampling, and n4 is missing
  // because its sample failed.
  EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n5", "n6", "n7", "n8", "n9", "n10"}));
  EXPECT_EQ(all->Summary.ContainerCount, kContainers - 1);
}

}  // namespace
}  // namespace bk::docker
