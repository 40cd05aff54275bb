// The OpenWrt adapter against the fake uci and init script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "fake_host.h"
#include "services/platform/openwrt.h"

namespace bk::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Ctx;
using testing::FakeHost;

// Message returned by every successful UCI-backed read or change of mirrors and settings.
constexpr const char* kUCIMessage = "Changes are written to UCI and require restarting dockerd to fully take effect.";

// A fake OpenWrt host: uci on PATH (unless told otherwise) and the init
// script installed as dockerd, docker, or not at all.
class OpenWrtTest : public ::testing::Test {
 protected:
  // Rebuilds the fixture for one variant. with_uci decides whether the fake uci is on PATH. script
  // ("dockerd", "docker", or anything else for none) decides where the fake init script is linked.
  // Tests call this again after the default SetUp, so the previous adapter and host are torn down
  // first.
  void SetUp(bool with_uci, const std::string& script) {
    adapter_.reset();
    host_.reset();  // restores the environment before the next fake host saves it
    host_ = std::make_unique<FakeHost>(with_uci ? std::vector<std::string>{"uci"} : std::vector<std::string>{});
    paths_.InitDockerd = host_->root() + "/init.d/dockerd";
    paths_.InitDocker = host_->root() + "/init.d/docker";
    if (script == "dockerd") host_->InstallInitScript(paths_.InitDockerd);
    if (script == "docker") host_->InstallInitScript(paths_.InitDocker);
    adapter_ = std::make_unique<OpenWrt>(paths_);
  }
  // Default fixture: uci available and the init script at the dockerd path.
  void SetUp() override { SetUp(true, "dockerd"); }

  std::string Dockerd() const { return paths_.InitDockerd; }

  std::unique_ptr<FakeHost> host_;
  OpenWrtPaths paths_;
  std::unique_ptr<OpenWrt> adapter_;
};

// Each Status runs the script twice, "running" then "enabled". Start does not enable the service,
// so the test marks it enabled through the fake's state file. The fake tracks running across start
// and stop.
TEST_F(OpenWrtTest, StatusStartStopThroughTheScript) {
  auto st = adapter_->Status(Ctx());
  ASSERT_TRUE(st);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*st)), R"({"running":false,"enabled":false,"adapter":"openwrt","available":true})");
  ASSERT_TRUE(adapter_->Start(Ctx()));
  host_->Touch("service/enabled");
  st = adapter_->Status(Ctx());
  EXPECT_TRUE(st->Running);
  EXPECT_TRUE(st->Enabled);
  ASSERT_TRUE(adapter_->Stop(Ctx()));
  EXPECT_FALSE(adapter_->Status(Ctx())->Running);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{
                                Dockerd() + " running", Dockerd() + " enabled", Dockerd() + " start",
                                Dockerd() + " running", Dockerd() + " enabled", Dockerd() + " stop",
                                Dockerd() + " running", Dockerd() + " enabled"}));
}

// With only the docker script present, every script operation goes through it, and UCI counts as
// available. ClearCalls drops the calls made by Status so only the operations below are compared.
TEST_F(OpenWrtTest, OnlyDockerScriptServesEveryOperation) {
  SetUp(true, "docker");
  std::string docker = paths_.InitDocker;
  EXPECT_EQ(adapter_->dockerInitScript(), docker);
  EXPECT_TRUE(adapter_->openWrtUCIAvailable());
  auto st = adapter_->Status(Ctx());
  EXPECT_TRUE(st->Available);
  host_->ClearCalls();
  ASSERT_TRUE(adapter_->Start(Ctx()));
  ASSERT_TRUE(adapter_->Stop(Ctx()));
  ASSERT_TRUE(adapter_->Reload(Ctx()));
  // A blank DataRoot issues no "uci set". After commit and enable, both spellings of the option
  // are read, because neither holds a value, followed by the enabled check.
  ASSERT_TRUE(adapter_->SetSettings(Ctx(), Settings{.DataRoot = "", .AutoStart = true}));
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{
                                docker + " start", docker + " stop", docker + " reload", "uci commit dockerd",
                                docker + " enable", "uci -q get dockerd.globals.data_root",
                                "uci -q get dockerd.globals.data-root", docker + " enabled"}));
}

// A directory at the dockerd path is not a script, so no init script is found. UCI also counts as
// unavailable here although uci is on PATH.
TEST_F(OpenWrtTest, DockerdDirectoryMeansNoScript) {
  SetUp(true, "");
  testing::fs::create_directories(paths_.InitDockerd);
  EXPECT_EQ(adapter_->dockerInitScript(), "");
  EXPECT_FALSE(adapter_->openWrtUCIAvailable());
  auto st = adapter_->Status(Ctx());
  ASSERT_TRUE(st);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*st)), R"({"running":false,"enabled":false,"adapter":"openwrt","available":false})");
  // Start still runs the default path, which cannot be executed.
  auto start = adapter_->Start(Ctx());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "fork/exec " + paths_.InitDockerd + ": permission denied");
  EXPECT_TRUE(IsUnsupported(adapter_->SetMirrors(Ctx(), std::nullopt, std::nullopt).error()));
  // Nothing was recorded: the failed exec ran no fake, and the unsupported change ran no uci.
  EXPECT_THAT(host_->Calls(), IsEmpty());
}

// Without uci, mirror and settings management are unsupported, yet start, stop and status still
// work through the script. The reported path stays /etc/config/dockerd.
TEST_F(OpenWrtTest, WithoutUCIChangesAreUnsupportedButServiceWorks) {
  SetUp(false, "dockerd");
  auto mirrors = adapter_->GetMirrors(Ctx());
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*mirrors)),
            R"({"mirrors":[],"insecureRegistries":null,"supported":false,"path":"/etc/config/dockerd",)"
            R"("message":"OpenWrt UCI is not available; Docker mirror configuration cannot be managed by this adapter."})");
  auto set = adapter_->SetMirrors(Ctx(), std::vector<std::string>{"https://m"}, std::nullopt);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "operation is not supported by this platform adapter");
  EXPECT_TRUE(IsUnsupported(adapter_->SetSettings(Ctx(), Settings{.DataRoot = "/mnt/d"}).error()));
  auto settings = adapter_->GetSettings(Ctx());
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->Supported);
  EXPECT_EQ(settings->Message, "OpenWrt UCI is not available; Docker settings cannot be managed by this adapter.");
  // GetSettings still asks the script whether the service is enabled; its uci reads fail to start,
  // so the fake records nothing for them.
  EXPECT_THAT(host_->Calls(), ElementsAre(Dockerd() + " enabled"));  // the uci reads find no uci

  host_->ClearCalls();
  EXPECT_TRUE(adapter_->Start(Ctx()));
  EXPECT_TRUE(adapter_->Stop(Ctx()));
  EXPECT_TRUE(adapter_->Status(Ctx())->Available);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{Dockerd() + " start", Dockerd() + " stop",
                                                      Dockerd() + " running", Dockerd() + " enabled"}));
}

// Values are trimmed, blank entries are dropped and duplicates are kept. Each list is deleted
// quietly and rebuilt one add_list at a time. One commit covers both lists, and then both are read
// back.
TEST_F(OpenWrtTest, SetMirrorsTrimsDropsBlanksKeepsDuplicates) {
  auto got = adapter_->SetMirrors(Ctx(), std::vector<std::string>{" ", "  https://m.example \t", "https://m.example"},
                                  std::vector<std::string>{"reg.local:5000", ""});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(got->Mirrors, ElementsAre("https://m.example", "https://m.example"));
  EXPECT_THAT(*got->InsecureRegistries, ElementsAre("reg.local:5000"));
  EXPECT_TRUE(got->Supported);
  EXPECT_EQ(got->Path, "/etc/config/dockerd");
  EXPECT_EQ(got->Message, kUCIMessage);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{
                                "uci -q delete dockerd.globals.registry_mirrors",
                                "uci add_list dockerd.globals.registry_mirrors=https://m.example",
                                "uci add_list dockerd.globals.registry_mirrors=https://m.example",
                                "uci -q delete dockerd.globals.insecure_registries",
                                "uci add_list dockerd.globals.insecure_registries=reg.local:5000",
                                "uci commit dockerd",
                                "uci -q get dockerd.globals.registry_mirrors",
                                "uci -q get dockerd.globals.insecure_registries",
                            }));
  // The committed option holds the duplicate twice, just as it was added.
  EXPECT_EQ(host_->UCIFile("dockerd.globals.registry_mirrors"), "list\nhttps://m.example\nhttps://m.example\n");
}

// An empty list and an unset list behave the same: each list is deleted with nothing added. The
// read-back reports both as empty lists, not null.
TEST_F(OpenWrtTest, SetMirrorsWithEmptyAndUnsetListsClearsBoth) {
  host_->SetUCI("dockerd.globals.registry_mirrors", "list", {"https://old"});
  host_->SetUCI("dockerd.globals.insecure_registries", "list", {"old:5000"});
  for (const auto& mirrors : {std::optional<std::vector<std::string>>(std::vector<std::string>{}),
                              std::optional<std::vector<std::string>>()}) {
    host_->ClearCalls();
    auto got = adapter_->SetMirrors(Ctx(), mirrors, mirrors);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::Marshal(boost::json::value_from(*got)),
              std::string(R"({"mirrors":[],"insecureRegistries":[],"supported":true,"path":"/etc/config/dockerd",)") +
                  R"("message":")" + kUCIMessage + R"("})");
    EXPECT_EQ(host_->Calls(), (std::vector<std::string>{
                                  "uci -q delete dockerd.globals.registry_mirrors",
                                  "uci -q delete dockerd.globals.insecure_registries",
                                  "uci commit dockerd",
                                  "uci -q get dockerd.globals.registry_mirrors",
                                  "uci -q get dockerd.globals.insecure_registries",
                              }));
  }
}

TEST_F(OpenWrtTest, FailedAddStopsBeforeCommit) {
  host_->SetUCI("dockerd.globals.registry_mirrors", "list", {"https://old"});
  // The pattern makes the fake uci fail only on this exact add.
  host_->FailOn("uci add_list dockerd.globals.registry_mirrors=https://bad");
  auto got = adapter_->SetMirrors(Ctx(), std::vector<std::string>{"https://good", "https://bad", "https://later"},
                                  std::vector<std::string>{"reg:5000"});
  ASSERT_FALSE(got);
  // The failure carries what uci wrote to standard error.
  EXPECT_EQ(got.error().message, "exit status 1: uci: injected failure");
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{
                                "uci -q delete dockerd.globals.registry_mirrors",
                                "uci add_list dockerd.globals.registry_mirrors=https://good",
                                "uci add_list dockerd.globals.registry_mirrors=https://bad",
                                "uci revert dockerd",
                            }));
  EXPECT_EQ(host_->UCIFile("dockerd.globals.registry_mirrors"), "list\nhttps://old\n");  // not committed
  // What was staged is dropped: the next change's commit does not take it.
  ASSERT_TRUE(adapter_->SetSettings(Ctx(), Settings{.DataRoot = "", .AutoStart = false}));
  EXPECT_EQ(host_->UCIFile("dockerd.globals.registry_mirrors"), "list\nhttps://old\n");
}

// Surrounding quotes in uci's output are removed. An option that is missing reads as an empty list
// rather than an unset one.
TEST_F(OpenWrtTest, GetMirrorsReadsQuotedAndMissingLists) {
  host_->SetUCI("dockerd.globals.registry_mirrors", "list", {"https://a", "https://b"});
  host_->Touch("uci-quote");  // the fake prints list values in single quotes
  auto got = adapter_->GetMirrors(Ctx());
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Mirrors, ElementsAre("https://a", "https://b"));
  ASSERT_TRUE(got->InsecureRegistries);  // missing option: an empty list, not unset
  EXPECT_THAT(*got->InsecureRegistries, IsEmpty());
}

// Input is split on spaces and tabs. Any ' and " characters at either end of a token are stripped,
// so "'it's'" keeps its inner quote and "\"'mixed\"'" becomes "mixed". Tokens left empty, such as
// '' or '"', are dropped.
TEST(ParseUCIListTest, SplitsStripsQuotesDropsEmpties) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"https://a https://b", {"https://a", "https://b"}},
      {"'https://a'  \"https://b\"\t'x'", {"https://a", "https://b", "x"}},
      {"'' \"\" '\"' a a", {"a", "a"}},
      {"'it's'", {"it's"}},
      {"\"'mixed\"'", {"mixed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::parseUCIList(c.in), c.want) << str::Quote(c.in);
}

// data_root is read first; only when it has no value is data-root tried, then the script's enabled
// check. The value is trimmed, so " /opt/docker " reads as "/opt/docker".
TEST_F(OpenWrtTest, GetSettingsFallsBackToDashedOption) {
  host_->SetUCI("dockerd.globals.data-root", "option", {"/mnt/sda1/docker"});
  host_->Touch("service/enabled");
  auto got = adapter_->GetSettings(Ctx());
  ASSERT_TRUE(got);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*got)),
            std::string(R"({"dataRoot":"/mnt/sda1/docker","autoStart":true,"supported":true,"message":")") +
                kUCIMessage + R"("})");
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"uci -q get dockerd.globals.data_root",
                                                      "uci -q get dockerd.globals.data-root",
                                                      Dockerd() + " enabled"}));
  // The underscored option wins when it holds a value.
  host_->SetUCI("dockerd.globals.data_root", "option", {" /opt/docker "});
  EXPECT_EQ(adapter_->GetSettings(Ctx())->DataRoot, "/opt/docker");
}

TEST_F(OpenWrtTest, SetSettings) {
  host_->SetUCI("dockerd.globals.data_root", "option", {"/opt/docker"});
  host_->Touch("service/enabled");

  // Empty data-root: only the commit and the boot choice.
  auto got = adapter_->SetSettings(Ctx(), Settings{.DataRoot = "  ", .AutoStart = false, .Supported = false,
                                                   .Message = "ignored"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DataRoot, "/opt/docker");
  EXPECT_FALSE(got->AutoStart);
  EXPECT_TRUE(got->Supported);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"uci commit dockerd", Dockerd() + " disable",
                                                      "uci -q get dockerd.globals.data_root",
                                                      Dockerd() + " enabled"}));

  host_->ClearCalls();
  // The data root is trimmed before the set, giving data_root=/mnt/sda1/docker.
  got = adapter_->SetSettings(Ctx(), Settings{.DataRoot = " /mnt/sda1/docker ", .AutoStart = true});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DataRoot, "/mnt/sda1/docker");
  EXPECT_TRUE(got->AutoStart);
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"uci set dockerd.globals.data_root=/mnt/sda1/docker",
                                                      "uci commit dockerd", Dockerd() + " enable",
                                                      "uci -q get dockerd.globals.data_root",
                                                      Dockerd() + " enabled"}));

  // A failed set ends before the commit and drops what was staged; a failed
  // enable is reported.
  host_->ClearCalls();
  // A * in a failure pattern matches any text, so every uci set now fails; the change stops there
  // and reverts, with no commit or enable.
  host_->FailOn("uci set *");
  auto failed = adapter_->SetSettings(Ctx(), Settings{.DataRoot = "/x", .AutoStart = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 1: uci: injected failure");
  EXPECT_THAT(host_->Calls(), ElementsAre("uci set dockerd.globals.data_root=/x", "uci revert dockerd"));
  // The set failure stays registered, but a blank DataRoot skips the set. Commit succeeds, and the
  // enable failure is returned with the script's standard error.
  host_->FailOn("* enable");
  failed = adapter_->SetSettings(Ctx(), Settings{.DataRoot = "", .AutoStart = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 1: " + Dockerd() + ": injected failure");
}

// A failed reload is retried as restart, and success of the restart is success. When both fail,
// the restart's error is returned and nothing further is tried.
TEST_F(OpenWrtTest, ReloadFallsBackToRestart) {
  host_->FailOn("* reload");
  ASSERT_TRUE(adapter_->Reload(Ctx()));
  host_->FailOn("* restart");
  auto st = adapter_->Reload(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1: " + Dockerd() + ": injected failure");
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{Dockerd() + " reload", Dockerd() + " restart",
                                                      Dockerd() + " reload", Dockerd() + " restart"}));
}

// Each change deletes and rebuilds the whole list before committing through the shared uci state.
// The check passes only if the adapter keeps one change's sequence from interleaving with
// another's. Three rounds give the race more than one chance to show.
TEST_F(OpenWrtTest, ConcurrentMirrorChangesDoNotInterleave) {
  // Each change deletes and re-adds the whole list; run together they must
  // still leave exactly one of the two lists, never a mix.
  std::vector<std::string> a{"https://a1", "https://a2", "https://a3"};
  std::vector<std::string> b{"https://b1", "https://b2", "https://b3"};
  for (int round = 0; round < 3; ++round) {
    std::thread t1([&] { EXPECT_TRUE(adapter_->SetMirrors(Ctx(), a, std::nullopt)); });
    std::thread t2([&] { EXPECT_TRUE(adapter_->SetMirrors(Ctx(), b, std::nullopt)); });
    t1.join();
    t2.join();
    auto got = adapter_->GetMirrors(Ctx());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Mirrors == a || got->Mirrors == b) << str::Join(got->Mirrors, " ");
  }
}

}  // namespace
}  // namespace bk::platform
