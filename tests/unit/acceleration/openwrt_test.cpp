// The OpenWrt accelerator adapter against the fake uci, the fake calverin
// init script and a scripted admin API on 127.0.0.1.
#include "services/acceleration/openwrt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/json_text.h"
#include "base/process.h"
#include "platform/fake_host.h"
#include "support/http_server.h"

namespace bk::acceleration {
namespace {

using namespace std::chrono_literals;
using bk::platform::testing::FakeHost;
using bk::platform::testing::FakesDir;
using bk::platform::testing::WriteText;
using bk::testing::Answer;
using bk::testing::LoopbackServer;
using bk::testing::ServedRequest;

// This is the mirror the adapter expects at the default proxy port 5443. Docker's list must hold
// exactly this text; the status cases show that a trailing slash does not match.
const std::string kMirror = "https://registry.ulvane.internal:5443";

using testing::JSON;

// The codes are kept in report order, so the tests can pin the order of issues as well as which
// ones appear.
std::vector<std::string> Codes(const acceleration::AcceleratorState& s) {
  std::vector<std::string> out;
  for (const auto& i : s.Issues) out.push_back(i.Code);
  return out;
}

// The pointer goes into s.Issues and stays valid only while s lives. It is nullptr when no issue
// has that code.
const Issue* Find(const acceleration::AcceleratorState& s, std::string_view code) {
  for (const auto& i : s.Issues) {
    if (i.Code == code) return &i;
  }
  return nullptr;
}

// The admin API: fixed answers, switchable to failures.
struct Admin {
  // The server thread reads mode under mu on every request. Tests change it through Set, so a
  // switch never races with a request in flight.
  std::string mode = "ok";  // "ok", "error", "nonjson"; set before a request
  std::mutex mu;
  // The failure modes are checked before routing. In "error", every path gets 500 with an error
  // and a details field. In "nonjson", every path gets HTML with status 200, which tests the JSON
  // check rather than the status check. Unknown targets get 404.
  LoopbackServer server{[this](const ServedRequest& r) {
    std::lock_guard lock(mu);
    if (mode == "error") return Answer(500, R"({"error":"mirror tests are busy","details":"later"})");
    if (mode == "nonjson") return Answer(200, "<html>busy</html>", "text/html");
    // build_number is a number here, so the parsed summary keeps only version and commit.
    if (r.target == "/api/summary") return Answer(200, R"({"version":"1.4.2","commit":"abc","build_number":7})");
    if (r.target == "/api/mirrors/overview") {
      // There is one profile with one node online out of two. The offline node's error_info
      // becomes errorInfo in the status.
      return Answer(200, R"({"mirrors":{"hub":{"served_speed":"3 MB/s","mirrors":[{"name":"a","status":"online"},)"
                         R"({"name":"b","status":"offline","error_info":"timeout"}]}}})");
    }
    if (r.target == "/api/mirrors/refresh") return Answer(200, R"({"status":"refreshing"})");
    if (r.target == "/api/cache/cleanup") return Answer(200, R"({"removed":3,"freed":"12 MB"})");
    return Answer(404, R"({"error":"not found"})");
  }};
  void Set(std::string m) {
    std::lock_guard lock(mu);
    mode = std::move(m);
  }
  // Each request the server recorded becomes "METHOD target", in arrival order, so tests can
  // compare the sequence of admin calls.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// A fake OpenWrt host with the accelerator's package: uci on PATH, the init
// script and the executable at test paths, the admin API on a free port.
class AccelTest : public ::testing::Test {
 public:
  // Every test starts with the init script and the executable linked under the fake root. The
  // admin port is written to UCI so the adapter reaches this test's server instead of the default
  // 5003.
  void SetUp() override {
    paths_.InitScript = host_.root() + "/init.d/calverin";
    paths_.Binary = host_.root() + "/sbin/Calverin";
    paths_.BinaryName = "Calverin";  // not on the fake PATH unless linked
    FakeHost::Link("calverin-init", paths_.InitScript);
    FakeHost::Link("Calverin", paths_.Binary);
    SetCalverin("adminport", std::to_string(admin_.server.port()));
  }

  // The option goes into the first anonymous calverin section, using UCI's @type[0] syntax.
  void SetCalverin(const std::string& option, const std::string& value) {
    host_.SetUCI("calverin.@calverin[0]." + option, "option", {value});
  }
  // This replaces Docker's whole registry_mirrors list with the given entries.
  void SetDockerMirrors(const std::vector<std::string>& mirrors) {
    host_.SetUCI("dockerd.globals.registry_mirrors", "list", mirrors);
  }
  // Enabled, running, a safe cache and Docker's mirror in place.
  void Healthy() {
    // The path lies on the ext4 disk mounted at /mnt/sda1, which the cache rules accept.
    SetCalverin("cache", "/mnt/sda1/ulvane");
    SetCalverin("enabled", "1");
    // This is the marker the fake host keeps for a running service; the running probe sees it.
    host_.Touch("calverin/running");
    SetDockerMirrors({kMirror});
  }

  // The waits keep their limits; only the pause between two status reads is
  // short, so that a test does not sleep.
  OpenWrtAdapter Adapter(std::chrono::milliseconds client_timeout = 5s,
                         OpenWrtWaits waits = {.Enable = 12s, .Disable = 8s, .Poll = 10ms}) {
    // Docker's mirror list as the platform adapter reads it: the UCI list.
    DockerMirrors mirrors = [this](const ContextPtr& ctx) -> Result<std::vector<std::string>> {
      // Setting docker_error_ makes this read fail, the way it would if uci refused it.
      if (docker_error_) return Fail(*docker_error_);
      proc::Command cmd;
      cmd.program = "uci";
      cmd.args = {"-q", "get", "dockerd.globals.registry_mirrors"};
      return str::Fields(proc::Run(ctx, cmd).out);
    };
    net::HTTPClientOptions opts;
    // The client timeout bounds each admin request the adapter makes.
    opts.timeout = client_timeout;
    // The cache is judged on a scripted host: a disk at /mnt/sda1, a RAM
    // disk at /mnt/ram, the root overlay; no links.
    CacheRules cache;
    // Paths resolve to themselves, so only the literal text decides which mount a path is on.
    cache.Probe.Resolve = [](const std::string& p) { return p; };
    // The check against point + "/" keeps a name such as /mnt/sda10 from matching /mnt/sda1. For
    // example, /mnt/ram/c maps to tmpfs, and /mnt/usb/c falls through to the root overlay.
    cache.Probe.MountOf = [](const std::string& p) -> std::optional<Mount> {
      for (std::string point : {"/mnt/sda1", "/mnt/ram"}) {
        if (p == point || p.starts_with(point + "/")) return Mount{point, point == "/mnt/ram" ? "tmpfs" : "ext4"};
      }
      return Mount{"/", "overlay"};
    };
    // These are the directories a cache may not overlap. Setting owned_error_ makes the list
    // unreadable, and Enable then refuses with cache_unsafe.
    cache.Owned = [this](const ContextPtr&) -> Result<std::vector<OwnedDir>> {
      if (owned_error_) return Fail(*owned_error_);
      return std::vector<OwnedDir>{{"/mnt/sda1/berth-keeper", "the manager's data directory"},
                                   {"/var/lib/docker", "the Docker data-root"}};
    };
    // Each call builds a new adapter with its own runner and HTTP client. A test can therefore
    // vary the timeout or the waits without affecting other adapters.
    return OpenWrtAdapter(mirrors, proc::HostRunner(), std::make_shared<net::HTTPClient>(opts), paths_, waits,
                          std::move(cache));
  }

  // Only uci set and uci commit calls are kept, in call order, so tests pin the write sequence
  // without the reads in between.
  std::vector<std::string> UCIWrites() const {
    std::vector<std::string> out;
    for (const auto& c : host_.Calls()) {
      if (c.starts_with("uci set") || c.starts_with("uci commit")) out.push_back(c);
    }
    return out;
  }

  FakeHost host_{{"uci"}};
  Admin admin_;
  Paths paths_;
  // When set, the matching callback fails with this text instead of answering.
  std::optional<std::string> docker_error_;
  std::optional<std::string> owned_error_;
};

// ---- status ----

TEST_F(AccelTest, StoppedWithBlankCacheListsIssuesInOrder) {
  // A fresh fixture has no cache, enabled is unset, the running marker is absent and Docker has no
  // mirror.
  auto s = Adapter().Status(Context::Background());
  // Issues follow a fixed order (cache, enablement, running, Docker), and the state's message is
  // the text of the first issue.
  EXPECT_EQ(Codes(s),
            (std::vector<std::string>{"cache_required", "service_disabled", "service_stopped", "docker_mirror_missing"}));
  EXPECT_EQ(s.Message, "Ulvane cache path is not configured");
  EXPECT_EQ(Find(s, "docker_mirror_missing")->Details, "Expected mirror: " + kMirror);
  EXPECT_TRUE(s.Supported);
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Ready);
  EXPECT_FALSE(s.Active);
  EXPECT_TRUE(admin_.Calls().empty()) << "the admin API is asked only while running";
}

TEST_F(AccelTest, ReadyAndActiveWithTheDaemonsState) {
  Healthy();
  auto s = Adapter().Status(Context::Background());
  std::string port = std::to_string(admin_.server.port());
  // The summary lacks buildNumber because the admin answers it as a number. The admin port and URL
  // carry the test server's port taken from UCI.
  EXPECT_EQ(JSON(s), R"({"supported":true,"installed":true,"enabled":true,"running":true,"ready":true,)"
                     R"("active":true,"cachePath":"/mnt/sda1/ulvane","proxyPort":5443,"adminPort":)" + port +
                         R"(,"mirrorUrl":"https://registry.ulvane.internal:5443","adminUrl":"http://127.0.0.1:)" +
                         port +
                         R"(","dockerMirrorConfigured":true,"message":"Ulvane is active and Docker is configured)"
                         R"( to use the local registry mirror.","summary":{"version":"1.4.2","commit":"abc"},)"
                         R"("mirrors":{"hub":{"online":1,"total":2,"servedSpeed":"3 MB/s","nodes":[{"name":"a",)"
                         R"("status":"online"},{"name":"b","status":"offline","errorInfo":"timeout"}]}}})");
  // A running service is asked for its summary first and then the mirror overview, with only these
  // two GETs.
  EXPECT_EQ(admin_.Calls(), (std::vector<std::string>{"GET /api/summary", "GET /api/mirrors/overview"}));
  // Admin requests ask for JSON through the Accept header.
  EXPECT_EQ(admin_.server.Requests()[0].Header("Accept"), "application/json");
}

// Each case starts from the healthy state and changes one thing, so the codes and message show
// what that change alone produces. Ready is then checked against the issue list for every case.
TEST_F(AccelTest, StatusCases) {
  struct Case {
    std::string name;
    std::function<void(AccelTest&)> arrange;
    std::vector<std::string> codes;
    std::string message;
    std::function<void(const acceleration::AcceleratorState&)> check;
  };
  std::vector<Case> cases = {
      {"no init script", [](AccelTest& t) { std::filesystem::remove(t.paths_.InitScript); },
       {"unsupported_platform"}, "",
       [&](const acceleration::AcceleratorState& s) {
         EXPECT_FALSE(s.Supported);
         EXPECT_FALSE(s.Running) << "the running probe needs the script";
         // The details name the init script path that was looked for.
         EXPECT_EQ(Find(s, "unsupported_platform")->Details, paths_.InitScript);
         EXPECT_EQ(Find(s, "unsupported_platform")->Message, "calverin init service is not available");
       }},
      {"no executable", [](AccelTest& t) { std::filesystem::remove(t.paths_.Binary); },
       {"not_installed", "service_stopped"}, "Ulvane is not installed",
       [&](const acceleration::AcceleratorState& s) {
         EXPECT_FALSE(s.Installed);
         EXPECT_FALSE(s.Running) << "not probed without the executable";
         // The details name the expected executable path, taken from paths_.Binary.
         EXPECT_EQ(Find(s, "not_installed")->Details, "Expected binary: " + paths_.Binary);
       }},
      {"executable found on the search path",
       [](AccelTest& t) {
         // The executable leaves its fixed path but appears on the fake search path under
         // BinaryName, and it still counts as installed.
         std::filesystem::remove(t.paths_.Binary);
         FakeHost::Link("Calverin", t.host_.bin() + "/Calverin");
       },
       {}, "Ulvane is active and Docker is configured to use the local registry mirror.",
       [](const acceleration::AcceleratorState& s) { EXPECT_TRUE(s.Installed); }},
      {"admin API answers 500 with an error object", [](AccelTest& t) { t.admin_.Set("error"); },
       {"admin_unreachable"}, "Ulvane admin API is unreachable",
       [](const acceleration::AcceleratorState& s) {
         // The "error" field of the 500 answer becomes the issue's details, and no summary is
         // kept.
         EXPECT_EQ(Find(s, "admin_unreachable")->Details, "mirror tests are busy");
         EXPECT_FALSE(s.Summary);
         // Active follows running plus Docker's mirror, not Ready; a failing admin API makes the
         // state not ready but leaves it active.
         EXPECT_TRUE(s.Active) << "running with Docker's mirror, although not ready";
       }},
      {"admin API answers with HTML", [](AccelTest& t) { t.admin_.Set("nonjson"); },
       {"admin_unreachable"}, "Ulvane admin API is unreachable",
       [](const acceleration::AcceleratorState& s) {
         EXPECT_TRUE(Find(s, "admin_unreachable")->Details.starts_with(
             "Ulvane admin API returned non-JSON response: "))
             << Find(s, "admin_unreachable")->Details;
       }},
      {"admin API not listening", [](AccelTest& t) { t.SetCalverin("adminport", "1"); },
       {"admin_unreachable"}, "Ulvane admin API is unreachable",
       [](const acceleration::AcceleratorState& s) {
         // Nothing listens on port 1, so the details carry the transport error of the first
         // request, the one to /api/summary.
         EXPECT_EQ(Find(s, "admin_unreachable")->Details,
                   "GET \"http://127.0.0.1:1/api/summary\": dial tcp 127.0.0.1:1: connect: connection refused");
       }},
      {"Docker's mirror with a trailing slash",
       [](AccelTest& t) { t.SetDockerMirrors({"https://other.example", kMirror + "/"}); },
       {"docker_mirror_missing"}, "Docker is not using the Ulvane registry mirror",
       [](const acceleration::AcceleratorState& s) {
         // The trailing slash makes the entry differ from the expected mirror, and the other entry
         // does not match either.
         EXPECT_FALSE(s.DockerMirrorConfigured);
         EXPECT_FALSE(s.Active);
       }},
      {"Docker's configuration unreadable", [](AccelTest& t) { t.docker_error_ = "uci: permission denied"; },
       {"docker_unavailable", "docker_mirror_missing"}, "Docker daemon or mirror configuration is unavailable",
       [](const acceleration::AcceleratorState& s) {
         // An unreadable Docker list yields two issues, docker_unavailable and
         // docker_mirror_missing, in that order.
         EXPECT_EQ(Find(s, "docker_unavailable")->Details, "uci: permission denied");
       }},
      {"unsafe cache, disabled",
       [](AccelTest& t) {
         t.SetCalverin("cache", "/tmp/ulvane");
         // enabled=yes still reads as disabled, so the case adds service_disabled to the unsafe
         // cache.
         t.SetCalverin("enabled", "yes");
       },
       {"cache_unsafe", "service_disabled"}, "Ulvane cache path is unsafe for OpenWrt",
       [](const acceleration::AcceleratorState& s) {
         EXPECT_EQ(Find(s, "cache_unsafe")->Details,
                   "The cache path /tmp/ulvane is refused: it is in a temporary directory, which is emptied (/tmp). "
                   "Use a persistent disk path under /mnt or /opt.");
       }},
      {"stored cache on the root overlay",
       [](AccelTest& t) {
         // /srv matches no mount in the probe, so it lands on the root overlay.
         t.SetCalverin("cache", "/srv/ulvane");
         t.SetCalverin("enabled", "1");
       },
       {"cache_unsafe"}, "Ulvane cache path is unsafe for OpenWrt",
       [](const acceleration::AcceleratorState& s) {
         // A stored path is judged by the same rules as one passed to Enable.
         EXPECT_EQ(Find(s, "cache_unsafe")->Details,
                   "The cache path /srv/ulvane is on the root overlay, not on a mounted disk. "
                   "Use a persistent disk path under /mnt or /opt.");
       }},
      {"ports out of range",
       [](AccelTest& t) {
         // The out-of-range 70000 falls back to 5443, so the default mirror URL still matches
         // Docker's list.
         t.SetCalverin("port", "70000");
         t.SetDockerMirrors({kMirror});
       },
       {}, "Ulvane is active and Docker is configured to use the local registry mirror.",
       [](const acceleration::AcceleratorState& s) { EXPECT_EQ(s.ProxyPort, 5443); }},
      {"other proxy port",
       [](AccelTest& t) {
         // The spaces are trimmed to 8443. The expected mirror URL follows the proxy port, so
         // Docker's list must carry :8443.
         t.SetCalverin("port", " 8443 ");
         t.SetDockerMirrors({"https://registry.ulvane.internal:8443"});
       },
       {}, "Ulvane is active and Docker is configured to use the local registry mirror.",
       [](const acceleration::AcceleratorState& s) { EXPECT_EQ(s.MirrorURL, "https://registry.ulvane.internal:8443"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the state clears the UCI values and the markers left by the previous case. The
    // executable and init script are relinked if a case removed them, and the search-path link is
    // removed.
    std::filesystem::remove_all(host_.state());
    std::filesystem::create_directories(host_.state());
    std::filesystem::remove(host_.bin() + "/Calverin");
    owned_error_.reset();
    if (!std::filesystem::exists(paths_.Binary)) FakeHost::Link("Calverin", paths_.Binary);
    if (!std::filesystem::exists(paths_.InitScript)) FakeHost::Link("calverin-init", paths_.InitScript);
    // The wipe erased adminport too, so it is written again before Healthy.
    SetCalverin("adminport", std::to_string(admin_.server.port()));
    admin_.Set("ok");
    docker_error_.reset();
    Healthy();
    c.arrange(*this);
    auto s = Adapter().Status(Context::Background());
    EXPECT_EQ(Codes(s), c.codes);
    EXPECT_EQ(s.Message, c.message);
    // Ready holds exactly when the platform is supported and no issue was reported.
    EXPECT_EQ(s.Ready, c.codes.empty() && s.Supported);
    if (c.check) c.check(s);
  }
}

TEST_F(AccelTest, UnsetAdminPortReadsAsDefault) {
  // Deleting the option's file leaves adminport unset in the fake UCI store, and the adapter then
  // uses 5003.
  std::filesystem::remove(host_.state() + "/uci/config/calverin/@calverin[0].adminport");
  auto s = Adapter().Status(Context::Background());
  EXPECT_EQ(s.AdminPort, 5003);
  EXPECT_EQ(s.AdminURL, "http://127.0.0.1:5003");
}

// ---- enable ----

TEST_F(AccelTest, EnableStoresTheCacheStartsAndWaitsForTheMirror) {
  // The surrounding spaces are trimmed before the path is judged and stored.
  auto res = Adapter().Enable(Context::Background(), "  /mnt/sda1/ulvane ");
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_TRUE(res->Ready) << JSON(*res);
  EXPECT_TRUE(res->Active);
  EXPECT_EQ(res->CachePath, "/mnt/sda1/ulvane");
  // The order is cache, enabled, commit calverin, then Docker's commit. The mirror entry itself is
  // not written by uci set, so the file check below proves it instead.
  EXPECT_EQ(UCIWrites(), (std::vector<std::string>{"uci set calverin.@calverin[0].cache=/mnt/sda1/ulvane",
                                                   "uci set calverin.@calverin[0].enabled=1", "uci commit calverin",
                                                   "uci commit dockerd"}));
  // The fake UCI file stores the type on the first line and one list entry per line after it.
  EXPECT_EQ(host_.UCIFile("dockerd.globals.registry_mirrors"), "list\n" + kMirror + "\n");
}

TEST_F(AccelTest, EnableRefusals) {
  struct Case {
    std::string name;
    std::function<void(AccelTest&)> arrange;
    std::string cache;
    int status;
    std::string code, message, details;
    std::vector<std::string> writes;
  };
  // Validation refusals (400, 404, 501) write nothing. Write failures stop at the failing step,
  // which is the last entry in writes. "/mnt/../tmp/cache" is folded to /tmp/cache before it is
  // judged. A blank argument falls back to the stored path, and with nothing stored the answer is
  // cache_required.
  std::vector<Case> cases = {
      {"unsafe new path", nullptr, "/tmp/cache", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /tmp/cache is refused: it is in a temporary directory, which is emptied (/tmp)."
       " Use a persistent disk path under /mnt or /opt.",
       {}},
      {"unsafe path reached through ..", nullptr, "/mnt/../tmp/cache", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /tmp/cache is refused: it is in a temporary directory, which is emptied (/tmp)."
       " Use a persistent disk path under /mnt or /opt.",
       {}},
      {"system directory", nullptr, "/etc", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /etc is refused: it is inside a system directory (/etc). Use a persistent disk path under /mnt or /opt.", {}},
      {"relative path", nullptr, "mnt/relative", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path must be absolute. Use a persistent disk path under /mnt or /opt.", {}},
      {"the manager's data directory", nullptr, "/mnt/sda1/berth-keeper/cache", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /mnt/sda1/berth-keeper/cache overlaps the manager's data directory "
       "(/mnt/sda1/berth-keeper). Use a persistent disk path under /mnt or /opt.",
       {}},
      {"the Docker data-root", nullptr, "/var/lib/docker", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /var/lib/docker overlaps the Docker data-root (/var/lib/docker). Use a persistent disk path under /mnt or /opt.", {}},
      {"RAM disk", nullptr, "/mnt/ram/c", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /mnt/ram/c is on /mnt/ram, a tmpfs filesystem that is no persistent disk. Use a persistent disk path under /mnt or /opt.", {}},
      {"root overlay", nullptr, "/mnt/usb/c", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /mnt/usb/c is on the root overlay, not on a mounted disk. Use a persistent disk path under /mnt or /opt.", {}},
      {"owned directories unreadable", [](AccelTest& t) { t.owned_error_ = "uci: permission denied"; },
       "/mnt/sda1/c", 400, "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The directories the cache may not share cannot be read: uci: permission denied. Use a persistent disk path under /mnt or /opt.", {}},
      {"no path at all", nullptr, "  ", 400, "cache_required", "Ulvane cache path is required",
       "Configure calverin cache on a persistent disk before enabling acceleration.", {}},
      {"stored path unsafe", [](AccelTest& t) { t.SetCalverin("cache", "/overlay/upper/c"); }, "", 400,
       "cache_unsafe", "Ulvane cache path is unsafe for OpenWrt",
       "The cache path /overlay/upper/c is refused: it is on the system's flash overlay (/overlay). Use a persistent disk path under /mnt or /opt.", {}},
      {"no init script", [](AccelTest& t) { std::filesystem::remove(t.paths_.InitScript); }, "/mnt/sda1/c", 501,
       "unsupported_platform", "OpenWrt UCI/service is required for Ulvane acceleration", "", {}},
      {"not installed", [](AccelTest& t) { std::filesystem::remove(t.paths_.Binary); }, "/mnt/sda1/c", 404,
       "not_installed", "Ulvane is not installed", "Install the calverin OpenWrt package first.", {}},
      {"cache write fails", [](AccelTest& t) { t.host_.FailOn("uci set *cache=*"); }, "/mnt/sda1/c", 500,
       "cache_required", "Failed to write Ulvane cache path", "exit status 1: uci: injected failure",
       {"uci set calverin.@calverin[0].cache=/mnt/sda1/c"}},
      {"enable write fails", [](AccelTest& t) { t.host_.FailOn("uci set *enabled=1"); }, "/mnt/sda1/c", 500,
       "service_disabled", "Failed to enable Ulvane service", "exit status 1: uci: injected failure",
       {"uci set calverin.@calverin[0].cache=/mnt/sda1/c", "uci set calverin.@calverin[0].enabled=1"}},
      {"commit fails", [](AccelTest& t) { t.host_.FailOn("uci commit calverin"); }, "/mnt/sda1/c", 500,
       "service_disabled", "Failed to commit Ulvane configuration", "exit status 1: uci: injected failure",
       {"uci set calverin.@calverin[0].cache=/mnt/sda1/c", "uci set calverin.@calverin[0].enabled=1",
        "uci commit calverin"}},
      {"start fails", [](AccelTest& t) { t.host_.FailOn("*/calverin start"); }, "/mnt/sda1/c", 500, "service_stopped",
       "Failed to start Ulvane service", "exit status 1: {init}: injected failure",
       {"uci set calverin.@calverin[0].cache=/mnt/sda1/c", "uci set calverin.@calverin[0].enabled=1",
        "uci commit calverin"}},
  };
  // No Healthy call here: enabled is unset and the service is not running, so each case starts
  // stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(host_.state());
    std::filesystem::create_directories(host_.state());
    owned_error_.reset();
    if (!std::filesystem::exists(paths_.Binary)) FakeHost::Link("Calverin", paths_.Binary);
    if (!std::filesystem::exists(paths_.InitScript)) FakeHost::Link("calverin-init", paths_.InitScript);
    SetCalverin("adminport", std::to_string(admin_.server.port()));
    if (c.arrange) c.arrange(*this);
    auto res = Adapter().Enable(Context::Background(), c.cache);
    ASSERT_FALSE(res);
    const APIError& e = res.error();
    EXPECT_EQ(e.StatusCode, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    // A failed host command carries what it wrote to standard error; the
    // init script's fake names itself by its path.
    std::string details = c.details;
    // The init script's fake writes its own path where the expected text has {init}, so the token
    // is replaced before comparing.
    if (auto at = details.find("{init}"); at != std::string::npos) details.replace(at, 6, paths_.InitScript);
    EXPECT_EQ(e.Details, details);
    ASSERT_TRUE(e.Data) << "failures carry the base status";
    // The status attached to a failure carries no message of its own.
    EXPECT_TRUE(e.Data->Message.empty());
    EXPECT_EQ(UCIWrites(), c.writes);
    // No refusal leaves the service marked as running.
    EXPECT_FALSE(host_.Has("calverin/running"));
  }
}

// The start fails after the cache was written, so the attached status reports the new path rather
// than an earlier one.
TEST_F(AccelTest, EnableFailureAfterTheWriteCarriesTheNewPath) {
  host_.FailOn("*/calverin start");
  auto res = Adapter().Enable(Context::Background(), "/mnt/sda1/new");
  ASSERT_FALSE(res);
  ASSERT_TRUE(res.error().Data);
  EXPECT_EQ(res.error().Data->CachePath, "/mnt/sda1/new");
  // Error() joins the message and the details with ": ".
  EXPECT_EQ(res.error().Error(), "Failed to start Ulvane service: exit status 1: " + paths_.InitScript + ": injected failure");
}

// ---- disable, refresh, cleanup ----

TEST_F(AccelTest, DisableStopsAndDockerLosesTheMirror) {
  Healthy();
  // Docker's other mirrors survive Disable; only the adapter's entry is removed.
  SetDockerMirrors({"https://other.example", kMirror});
  auto res = Adapter().Disable(Context::Background());
  ASSERT_TRUE(res) << res.error().Error();
  EXPECT_FALSE(res->Running);
  EXPECT_FALSE(res->Enabled);
  EXPECT_FALSE(res->DockerMirrorConfigured);
  EXPECT_EQ(host_.UCIFile("dockerd.globals.registry_mirrors"), "list\nhttps://other.example\n");
}

// These are the waits used when the caller passes none.
TEST(OpenWrtWaitsTest, ProductionValues) {
  OpenWrtWaits waits;
  EXPECT_EQ(waits.Enable, 12s);
  EXPECT_EQ(waits.Disable, 8s);
  EXPECT_EQ(waits.Poll, 500ms);
}

TEST_F(AccelTest, WaitEndsWhenTheConditionHoldsOrTheCallersContextEnds) {
  Healthy();
  // Only Poll is given, so Enable and Disable keep their default member values of 12 s and 8 s.
  auto adapter = Adapter(5s, {.Poll = 100ms});
  int tries = 0;
  // The condition already holds at the first read, so there is one status read and no pause.
  auto s = adapter.waitForStatus(Context::Background(), 8s, [&](const acceleration::AcceleratorState& st) {
    ++tries;
    return st.Running;
  });
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(s.Running);

  // The caller's deadline ends the wait long before its own limit; the last
  // status is the answer, not an error.
  tries = 0;
  // With a 250 ms deadline and a 100 ms pause, reads happen near 0, 100 and 200 ms, which gives at
  // most 3 tries before the context ends.
  auto ctx = Context::WithTimeout(Context::Background(), 250ms);
  s = adapter.waitForStatus(ctx, 8s, [&](const acceleration::AcceleratorState&) {
    ++tries;
    return false;
  });
  EXPECT_TRUE(ctx->Done());
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, 3) << "one status every 100 ms";
}

TEST_F(AccelTest, DisableFailures) {
  Healthy();
  // A failing stop is reported as docker_reload_failed, the same code used when Docker's settings
  // cannot be reloaded.
  host_.FailOn("*/calverin stop");
  auto res = Adapter().Disable(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().StatusCode, 500);
  EXPECT_EQ(res.error().Code, "docker_reload_failed");
  EXPECT_EQ(res.error().Message, "Failed to stop Ulvane or reload Docker mirror settings");
  // Without the executable, Disable refuses with 404 instead of trying to stop anything.
  std::filesystem::remove(paths_.Binary);
  res = Adapter().Disable(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().StatusCode, 404);
}

TEST_F(AccelTest, RefreshAndCleanup) {
  // While stopped, both actions refuse with 409 before any admin request is made.
  auto refresh = Adapter().Refresh(Context::Background());
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().StatusCode, 409);
  EXPECT_EQ(refresh.error().Code, "service_stopped");
  EXPECT_EQ(refresh.error().Details, "Start Ulvane before refreshing mirror tests.");
  auto cleanup = Adapter().CleanupCache(Context::Background());
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Details, "Start Ulvane before cleaning cache.");
  EXPECT_TRUE(admin_.Calls().empty());

  Healthy();
  // Once healthy, each action posts once and then returns a fresh status.
  refresh = Adapter().Refresh(Context::Background());
  ASSERT_TRUE(refresh) << refresh.error().Error();
  EXPECT_TRUE(refresh->Ready);
  cleanup = Adapter().CleanupCache(Context::Background());
  ASSERT_TRUE(cleanup) << cleanup.error().Error();
  // The cleanup result is the admin's JSON body as it was answered.
  EXPECT_EQ(json::Marshal(*cleanup->Result), R"({"removed":3,"freed":"12 MB"})");
  EXPECT_TRUE(cleanup->Status.Ready);
  auto calls = admin_.Calls();
  // The test counts instead of comparing the list, because status reads between the posts also
  // call the admin API.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/mirrors/refresh"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/cache/cleanup"), 1);

  // In error mode, refresh fails with 502, and its details come from the answer's "error" field.
  admin_.Set("error");
  refresh = Adapter().Refresh(Context::Background());
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().StatusCode, 502);
  EXPECT_EQ(refresh.error().Code, "admin_unreachable");
  EXPECT_EQ(refresh.error().Message, "Ulvane mirror refresh failed");
  EXPECT_EQ(refresh.error().Details, "mirror tests are busy");
  cleanup = Adapter().CleanupCache(Context::Background());
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().Message, "Ulvane cache cleanup failed");
  // The cleanup failure still carries a status, and that status shows the admin API as unreachable
  // because its reads failed too.
  ASSERT_TRUE(cleanup.error().Data);
  EXPECT_TRUE(cleanup.error().Data->hasIssue("admin_unreachable"));
}

TEST_F(AccelTest, AdminErrorWithoutMessageUsesTheStatusText) {
  LoopbackServer bare([](const ServedRequest&) { return Answer(503, "", "", "", "Service Unavailable"); });
  // The path is joined under /api, as the recorded target /api/summary shows.
  auto res = Adapter().adminJSON(Context::Background(), bare.port(), "GET", "/summary");
  ASSERT_FALSE(res);
  // With an empty body, the error text is the status code followed by the reason phrase.
  EXPECT_EQ(res.error().message, "503 Service Unavailable");
  EXPECT_EQ(bare.Requests()[0].target, "/api/summary");

  // A body of only whitespace counts as an empty object, not as an error.
  LoopbackServer blank([](const ServedRequest&) { return Answer(200, " \n", ""); });
  auto ok = Adapter().adminJSON(Context::Background(), blank.port(), "POST", "cache/cleanup");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->empty());

  // The body is valid JSON with a string of 2 << 20 = 2,097,152 characters, yet it is reported as
  // non-JSON. The body's size therefore limits what the adapter parses.
  LoopbackServer huge([](const ServedRequest&) { return Answer(200, R"({"a":")" + std::string(2 << 20, 'x') + "\"}"); });
  res = Adapter().adminJSON(Context::Background(), huge.port(), "GET", "summary");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Ulvane admin API returned non-JSON response: ")) << res.error().message;
}

}  // namespace
}  // namespace bk::acceleration
