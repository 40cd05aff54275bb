// The systemd adapter against the fake systemctl and a temp daemon.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "fake_host.h"
#include "services/platform/systemd.h"

namespace bk::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Ctx;
using testing::FakeHost;
using testing::ReadText;
using testing::WriteText;

// Both daemon.json and the booted marker live under the fake host's root. host_ is declared before
// adapter_, so host_.root() is ready when adapter_ is constructed.
class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest()
      : host_({"systemctl"}),
        adapter_(SystemdPaths{.DaemonJSON = host_.root() + "/etc/docker/daemon.json",
                              .BootedMarker = host_.root() + "/run/systemd/system"}) {
    // The marker directory exists by default, so each test starts on a host where systemd counts
    // as running.
    std::filesystem::create_directories(adapter_.paths().BootedMarker);
  }
  std::string File() const { return adapter_.paths().DaemonJSON; }
  // Parses the configuration as a JSON object, for tests that check individual keys.
  boost::json::object Config() const { return json::Parse(ReadText(File()))->as_object(); }

  FakeHost host_;
  Systemd adapter_;
};

// Without systemd running the host (no /run/systemd/system), the adapter is
// not available, says why, and runs no systemctl for the service.
TEST_F(SystemdTest, NotAvailableWhenSystemdDoesNotRunTheHost) {
  // Removing /run takes the marker away.
  std::filesystem::remove_all(host_.root() + "/run");
  // The fake would now report docker as active. Running still being false shows Status did not use
  // that answer.
  host_.Touch("systemd/docker.active");
  auto st = adapter_.Status(Ctx());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Available);
  EXPECT_FALSE(st->Running);
  EXPECT_EQ(st->Adapter, "systemd");
  const std::string why = "systemd does not run this host (" + host_.root() +
                          "/run/systemd/system is missing), so the Docker service cannot be managed through systemctl";
  EXPECT_EQ(st->Message, why);
  // Start, Stop and Reload each fail with that same message.
  for (auto op : {&Systemd::Start, &Systemd::Stop, &Systemd::Reload}) {
    auto done = (adapter_.*op)(Ctx());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, why);
  }
  // A file of that name is no marker either.
  std::filesystem::create_directories(host_.root() + "/run/systemd");
  // A regular file at the marker path is not enough; it must be a directory.
  WriteText(host_.root() + "/run/systemd/system", "");
  EXPECT_FALSE(adapter_.Status(Ctx())->Available);
  // No call recorded anywhere in this test may contain "start".
  for (const auto& call : host_.Calls()) EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("start")));
}

// Running follows is-active. Enabled is true only for the word "enabled", so "static" and
// "indirect" both count as not enabled.
TEST_F(SystemdTest, StatusReadsTheWords) {
  struct Case {
    bool active;
    std::string enabled;  // "" leaves the fake's default (disabled)
    bool want_running, want_enabled;
  } cases[] = {
      {true, "enabled", true, true},
      {true, "static", true, false},  // static units are not enabled
      {false, "indirect", false, false},
      {false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled);
    // The active flag is cleared before each case, so a case is not affected by the one before it.
    std::filesystem::remove(host_.state() + "/systemd/docker.active");
    if (c.active) host_.Touch("systemd/docker.active");
    if (!c.enabled.empty()) WriteText(host_.state() + "/systemd/docker.enabled", c.enabled + "\n");
    auto st = adapter_.Status(Ctx());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Running, c.want_running);
    EXPECT_EQ(st->Enabled, c.want_enabled);
    EXPECT_EQ(st->Adapter, "systemd");
    EXPECT_TRUE(st->Available);
    EXPECT_EQ(st->Message, "");
  }
  host_.ClearCalls();
  ASSERT_TRUE(adapter_.Status(Ctx()));
  // A single Status makes exactly these two calls, in this order.
  EXPECT_THAT(host_.Calls(), ElementsAre("systemctl is-active docker", "systemctl is-enabled docker"));
}

// Stop also stops docker.socket, after docker.
TEST_F(SystemdTest, StartStopReload) {
  ASSERT_TRUE(adapter_.Start(Ctx()));
  ASSERT_TRUE(adapter_.Reload(Ctx()));
  ASSERT_TRUE(adapter_.Stop(Ctx()));
  EXPECT_THAT(host_.Calls(), ElementsAre("systemctl start docker", "systemctl reload docker",
                                         "systemctl stop docker", "systemctl stop docker.socket"));
  // Without a docker.socket unit, Stop still succeeds once docker stopped.
  host_.ClearCalls();
  // The fake now treats the socket unit as missing. Stop still succeeds and still tries the
  // socket.
  host_.Touch("systemd/docker.socket.missing");
  EXPECT_TRUE(adapter_.Stop(Ctx()));
  EXPECT_THAT(host_.Calls(), ElementsAre("systemctl stop docker", "systemctl stop docker.socket"));
  // A failed stop of docker is reported and the socket is left alone.
  host_.ClearCalls();
  // A failing docker stop returns the fake's "exit status 1: <stderr>" error and skips the socket
  // stop.
  host_.FailOn("systemctl stop docker");
  auto st = adapter_.Stop(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1: systemctl: injected failure");
  EXPECT_THAT(host_.Calls(), ElementsAre("systemctl stop docker"));
  // A trailing * matches any argument after the verb.
  host_.FailOn("systemctl start *");
  EXPECT_EQ(adapter_.Start(Ctx()).error().message, "exit status 1: systemctl: injected failure");
}

// Only non-empty strings inside an array survive. A string, object or null in place of an array,
// or an empty file, gives empty lists. Reading makes no systemctl call.
TEST_F(SystemdTest, GetMirrorsKeepsOnlyNonEmptyStrings) {
  struct Case {
    std::string file;
    std::vector<std::string> mirrors, insecure;
  } cases[] = {
      {R"({"registry-mirrors": ["https://a", 1, "", null, {"x": 1}, "https://b"]})", {"https://a", "https://b"}, {}},
      {R"({"registry-mirrors": "https://a", "insecure-registries": {"a": "b"}})", {}, {}},
      {R"({"registry-mirrors": null, "insecure-registries": ["r:5000", ""]})", {}, {"r:5000"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteText(File(), c.file);
    auto got = adapter_.GetMirrors(Ctx());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Mirrors, c.mirrors);
    ASSERT_TRUE(got->InsecureRegistries);
    EXPECT_EQ(*got->InsecureRegistries, c.insecure);
    EXPECT_TRUE(got->Supported);
    EXPECT_EQ(got->Path, File());
    EXPECT_EQ(got->Message, "");
  }
  EXPECT_THAT(host_.Calls(), IsEmpty());
}

TEST_F(SystemdTest, SetMirrorsWritesAsGivenAndReadsBack) {
  WriteText(File(), R"({"log-driver":"json-file","insecure-registries":["old"],"debug":true})");
  // The mirror list is written as given, with the blank entry and surrounding spaces included.
  // std::nullopt for the insecure list replaces ["old"] with null. Keys come out sorted with
  // two-space indent and a final newline, and the other keys keep their values.
  auto got = adapter_.SetMirrors(Ctx(), std::vector<std::string>{"https://a", "", " https://b "}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  // The returned mirrors omit the blank entry the file holds, and the null insecure list comes
  // back as [].
  EXPECT_THAT(got->Mirrors, ElementsAre("https://a", " https://b "));  // the blank is written, not returned
  EXPECT_EQ(json::Marshal(boost::json::value_from(*got)),
            R"({"mirrors":["https://a"," https://b "],"insecureRegistries":[],"supported":true,"path":")" + File() +
                R"("})");
  EXPECT_EQ(ReadText(File()),
            "{\n"
            "  \"debug\": true,\n"
            "  \"insecure-registries\": null,\n"
            "  \"log-driver\": \"json-file\",\n"
            "  \"registry-mirrors\": [\n"
            "    \"https://a\",\n"
            "    \"\",\n"
            "    \" https://b \"\n"
            "  ]\n"
            "}\n");
  // Writing mirrors does not reload the service.
  EXPECT_THAT(host_.Calls(), IsEmpty());  // no reload
}

// Unparsable JSON makes every read and write fail. The file keeps its exact bytes, and SetSettings
// fails before it runs systemctl.
TEST_F(SystemdTest, BrokenFileFailsAndStaysUntouched) {
  const std::string broken = "{\"registry-mirrors\": [";
  WriteText(File(), broken);
  EXPECT_FALSE(adapter_.GetMirrors(Ctx()));
  EXPECT_FALSE(adapter_.GetSettings(Ctx()));
  auto set = adapter_.SetMirrors(Ctx(), std::vector<std::string>{"https://a"}, std::nullopt);
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message, ::testing::HasSubstr("invalid JSON"));
  EXPECT_FALSE(adapter_.SetSettings(Ctx(), Settings{.DataRoot = "/x", .AutoStart = true}));
  EXPECT_EQ(ReadText(File()), broken);
  EXPECT_THAT(host_.Calls(), IsEmpty());  // SetSettings stopped before enable
  EXPECT_TRUE(adapter_.Start(Ctx()));     // the service still works
}

TEST_F(SystemdTest, SettingsReadAndWrite) {
  // Missing file: empty settings; the first write creates the directory.
  auto got = adapter_.GetSettings(Ctx());
  ASSERT_TRUE(got);
  // A missing file reads as an empty data-root with autoStart false and supported true.
  EXPECT_EQ(json::Marshal(boost::json::value_from(*got)), R"({"dataRoot":"","autoStart":false,"supported":true})");

  got = adapter_.SetSettings(Ctx(), Settings{.DataRoot = "/mnt/sda1/docker ", .AutoStart = true});
  ASSERT_TRUE(got);
  // DataRoot is written and returned untrimmed.
  EXPECT_EQ(got->DataRoot, "/mnt/sda1/docker ");  // not trimmed
  EXPECT_TRUE(got->AutoStart);
  // The file gets only data-root; AutoStart is not written to it.
  EXPECT_EQ(ReadText(File()), "{\n  \"data-root\": \"/mnt/sda1/docker \"\n}\n");

  // Empty data-root keeps the old one; the file is still rewritten (here:
  // reformatted) and the unit disabled.
  WriteText(File(), R"({"data-root":"/opt/docker","b":1,"a":2})");
  host_.ClearCalls();
  // An empty DataRoot keeps /opt/docker, and the rewrite sorts the keys. AutoStart false makes one
  // disable call, then is-active and is-enabled are queried.
  got = adapter_.SetSettings(Ctx(), Settings{.DataRoot = "", .AutoStart = false});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DataRoot, "/opt/docker");
  EXPECT_FALSE(got->AutoStart);
  EXPECT_EQ(ReadText(File()), "{\n  \"a\": 2,\n  \"b\": 1,\n  \"data-root\": \"/opt/docker\"\n}\n");
  EXPECT_THAT(host_.Calls(), ElementsAre("systemctl disable docker", "systemctl is-active docker",
                                         "systemctl is-enabled docker"));

  // A failed enable goes unreported; the read-back shows the real state.
  host_.FailOn("systemctl enable *");
  // The enable failure is not returned. AutoStart in the result is false, matching the fake's
  // is-enabled answer.
  got = adapter_.SetSettings(Ctx(), Settings{.DataRoot = "", .AutoStart = true});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->AutoStart);

  // A data-root that is not a string reads as "".
  WriteText(File(), R"({"data-root": 5})");
  EXPECT_EQ(adapter_.GetSettings(Ctx())->DataRoot, "");
}

// Each round runs two SetSettings and two SetMirrors at once on a file that also holds log-level.
// Afterwards both keys must hold this round's values and log-level must be intact, so no writer
// may overwrite another's change.
TEST_F(SystemdTest, ConcurrentUpdatesLoseNothing) {
  WriteText(File(), R"({"log-level":"warn"})");
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    std::string root = "/data/" + std::to_string(i);
    std::string mirror = "https://m" + std::to_string(i);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { EXPECT_TRUE(adapter_.SetSettings(Ctx(), Settings{.DataRoot = root, .AutoStart = true})); });
    threads.emplace_back([&] { EXPECT_TRUE(adapter_.SetMirrors(Ctx(), std::vector<std::string>{mirror}, std::nullopt)); });
    threads.emplace_back([&] { EXPECT_TRUE(adapter_.SetSettings(Ctx(), Settings{.DataRoot = root, .AutoStart = true})); });
    threads.emplace_back([&] { EXPECT_TRUE(adapter_.SetMirrors(Ctx(), std::vector<std::string>{mirror}, std::nullopt)); });
    for (auto& t : threads) t.join();
    auto config = Config();
    EXPECT_EQ(json::GetString(config, "data-root"), root);
    EXPECT_EQ(json::Marshal(config["registry-mirrors"]), "[\"" + mirror + "\"]");
    EXPECT_EQ(json::GetString(config, "log-level"), "warn");
  }
  // No temp file is left beside the configuration.
  int entries = 0;
  for (const auto& e : testing::fs::directory_iterator(host_.root() + "/etc/docker")) {
    (void)e;
    ++entries;
  }
  // Only daemon.json may remain in etc/docker.
  EXPECT_EQ(entries, 1);
}

// Systemd reports no storage support. Candidates is an empty array, and the target check is ready
// with null issues and warnings, unlike the empty arrays OpenWrt returns.
TEST_F(SystemdTest, NoStorageOfItsOwn) {
  auto cands = adapter_.StorageCandidates(Ctx());
  ASSERT_TRUE(cands);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*cands)),
            R"({"supported":false,"adapter":"systemd","message":"Automatic Docker storage path recommendation )"
            R"(is currently only supported on OpenWrt.","candidates":[]})");
  auto check = adapter_.ValidateStorageTarget(Ctx(), "/mnt/x", "/var/lib/docker");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*check)),
            R"({"supported":false,"ready":true,"issues":null,"warnings":null,)"
            R"("message":"OpenWrt storage target validation does not apply to systemd platforms."})");
}

// Restart is tried only after reload fails, and an error comes back only when both fail.
TEST_F(SystemdTest, ReloadFallsBackToRestart) {
  struct Case {
    std::string name;
    std::vector<std::string> fail;
    bool ok;
    std::vector<std::string> calls;
  } cases[] = {
      {"reload works", {}, true, {"systemctl reload docker"}},
      {"reload fails, restart works",
       {"systemctl reload *"},
       true,
       {"systemctl reload docker", "systemctl restart docker"}},
      {"both fail",
       {"systemctl reload *", "systemctl restart *"},
       false,
       {"systemctl reload docker", "systemctl restart docker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log and the fail patterns are reset, so one case's injected failures do not carry
    // into the next.
    std::filesystem::remove(host_.state() + "/calls");
    std::filesystem::remove(host_.state() + "/fail");
    // Marks docker active for each case.
    host_.Touch("systemd/docker.active");
    for (const auto& f : c.fail) host_.FailOn(f);
    auto st = adapter_.Reload(Ctx());
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message, "exit status 1: systemctl: injected failure");
    }
    EXPECT_EQ(host_.Calls(), c.calls);
  }
}

}  // namespace
}  // namespace bk::platform
