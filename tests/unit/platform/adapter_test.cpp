// Selection, the Noop adapter and the preset mirrors of every adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "fake_host.h"
#include "services/platform/adapter.h"
#include "services/platform/noop.h"
#include "services/platform/openwrt.h"
#include "services/platform/systemd.h"

namespace bk::platform {
namespace {

using ::testing::ElementsAre;
using testing::Ctx;
using testing::FakeHost;
using testing::TempDir;
using testing::WriteText;

enum class Kind { kNoop, kOpenWrt, kSystemd };

// Maps an adapter to its Kind by trying dynamic_cast to Systemd, then OpenWrt. Anything that is
// neither is expected to be a Noop. A null or foreign adapter records a failed expectation but
// still returns kNoop, so the calling loop goes on to the remaining cases.
Kind KindOf(const std::shared_ptr<Adapter>& a) {
  if (dynamic_cast<Systemd*>(a.get())) return Kind::kSystemd;
  if (dynamic_cast<OpenWrt*>(a.get())) return Kind::kOpenWrt;
  EXPECT_NE(dynamic_cast<Noop*>(a.get()), nullptr);
  return Kind::kNoop;
}

// ---- selection ----

TEST(NewTest, ExplicitNamesInAnyCaseSkipDetection) {
  // systemctl on PATH and an executable dockerd script: detection would
  // pick systemd, so only the option decides below.
  FakeHost host({"systemctl"});
  // Only the OpenWrt init path is moved into the fake host's temp root, so detection looks there
  // rather than at the real host; the other fields keep their defaults.
  Paths paths;
  paths.OpenWrt.InitDockerd = host.root() + "/init.d/dockerd";
  // The script becomes a symlink to the fake docker-init, so the path resolves to an executable
  // file, which is what detection would count as OpenWrt.
  host.InstallInitScript(paths.OpenWrt.InitDockerd);

  // Letter case and surrounding whitespace, including tabs and newlines, are ignored in the
  // option: " NOOP\t" selects Noop just as "noop" does.
  struct Case {
    std::string option;
    Kind want;
  } cases[] = {
      {"noop", Kind::kNoop},       {" NOOP\t", Kind::kNoop},       {"openwrt", Kind::kOpenWrt},
      {"  OpenWrt ", Kind::kOpenWrt}, {"SYSTEMD", Kind::kSystemd}, {"\nsystemd\n", Kind::kSystemd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(New(c.option, proc::HostRunner(), paths)), c.want) << "option " << str::Quote(c.option);
  }
  // Every fake appends to the calls file in the state directory, so an empty list shows that
  // naming an adapter ran neither systemctl nor the init script.
  EXPECT_TRUE(host.Calls().empty());
}

// When the option is blank, "auto" or an unknown name such as "Docker", New detects instead:
// systemctl on PATH selects systemd even with a dockerd script present; otherwise only an
// executable dockerd script selects OpenWrt; anything else falls back to Noop.
TEST(NewTest, Detection) {
  struct Case {
    std::string name;
    bool systemctl;
    std::string dockerd;  // "" none, "exec" executable file, "plain" non-executable, "dir"
    Kind want;
  } cases[] = {
      {"systemctl and dockerd", true, "exec", Kind::kSystemd},
      {"systemctl only", true, "", Kind::kSystemd},
      {"dockerd only", false, "exec", Kind::kOpenWrt},
      {"dockerd not executable", false, "plain", Kind::kNoop},
      {"dockerd a directory", false, "dir", Kind::kNoop},
      {"neither", false, "", Kind::kNoop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per case, so PATH and recorded state from one case cannot leak into the next.
    FakeHost host(c.systemctl ? std::vector<std::string>{"systemctl"} : std::vector<std::string>{});
    Paths paths;
    paths.OpenWrt.InitDockerd = host.root() + "/init.d/dockerd";
    if (c.dockerd == "exec") host.InstallInitScript(paths.OpenWrt.InitDockerd);
    // WriteText leaves the file without the execute bit, so despite the shebang this case must not
    // select OpenWrt.
    if (c.dockerd == "plain") WriteText(paths.OpenWrt.InitDockerd, "#!/bin/sh\n");
    // A directory is searchable and may carry execute bits, so this case shows detection requires
    // a file, not just any executable path.
    if (c.dockerd == "dir") testing::fs::create_directories(paths.OpenWrt.InitDockerd);
    for (const char* option : {"", "  ", "auto", "Docker"}) {
      EXPECT_EQ(KindOf(New(option, proc::HostRunner(), paths)), c.want) << "option " << str::Quote(option);
    }
  }
}

// ---- Noop ----

TEST(NoopTest, ReadsAnswerUnsupportedAndChangesFail) {
  // Both tools are on PATH only so that any attempt by Noop to run them would be recorded; the
  // empty call list at the end proves none was made.
  FakeHost host({"systemctl", "uci"});  // nothing may be run
  Noop noop;
  auto ctx = Ctx();

  // Reads succeed with a value that reports unsupported, rather than returning an error, so
  // callers can always render a status.
  auto st = noop.Status(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*st)),
            R"({"running":false,"enabled":false,"adapter":"noop","available":false,)"
            R"("message":"No Docker service adapter is available on this platform."})");
  auto mirrors = noop.GetMirrors(ctx);
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*mirrors)),
            R"({"mirrors":[],"insecureRegistries":null,"supported":false,)"
            R"("message":"Docker mirror configuration is not supported on this platform."})");
  auto settings = noop.GetSettings(ctx);
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*settings)),
            R"({"dataRoot":"","autoStart":false,"supported":false,)"
            R"("message":"Docker settings are not supported on this platform."})");
  auto cands = noop.StorageCandidates(ctx);
  ASSERT_TRUE(cands);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*cands)),
            R"({"supported":false,"adapter":"noop",)"
            R"("message":"Docker storage candidates are not supported on this platform.","candidates":[]})");
  // Even while unsupported, validation reports ready true with null issues and warnings, so
  // supported is the field that shows no check was made.
  auto check = noop.ValidateStorageTarget(ctx, "/mnt/x", "/opt/docker");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*check)),
            R"({"supported":false,"ready":true,"issues":null,"warnings":null,)"
            R"("message":"Storage target validation is not supported on this platform."})");

  // Each change is expected to fail; calling error() on all five assumes so. IsUnsupported lets a
  // caller tell this refusal apart from a real failure with the same shape.
  std::vector<Error> errors;
  errors.push_back(noop.Start(ctx).error());
  errors.push_back(noop.Stop(ctx).error());
  errors.push_back(noop.Reload(ctx).error());
  errors.push_back(noop.SetMirrors(ctx, std::vector<std::string>{"https://m"}, std::nullopt).error());
  errors.push_back(noop.SetSettings(ctx, Settings{.DataRoot = "/mnt/d", .AutoStart = true}).error());
  for (const auto& e : errors) {
    EXPECT_EQ(e.message, "operation is not supported by this platform adapter");
    EXPECT_TRUE(IsUnsupported(e));
  }
  EXPECT_TRUE(host.Calls().empty());
}

// ---- preset mirrors ----

TEST(PresetMirrorsTest, SameFourEntriesInOrderOnEveryAdapter) {
  Noop noop;
  // Paths that do not exist show the preset list does not depend on any host file.
  OpenWrt openwrt(OpenWrtPaths{.InitDockerd = "/nonexistent/a", .InitDocker = "/nonexistent/b"});
  Systemd systemd(SystemdPaths{.DaemonJSON = "/nonexistent/daemon.json"});
  for (Adapter* a : std::vector<Adapter*>{&noop, &openwrt, &systemd}) {
    auto presets = a->PresetMirrors(Ctx());
    ASSERT_TRUE(presets);
    std::vector<std::string> names;
    for (const auto& p : *presets) {
      names.push_back(p.Name);
      EXPECT_TRUE(p.URL.starts_with("https://")) << p.URL;
      std::string host = p.URL.substr(8);
      EXPECT_FALSE(host.empty());
      EXPECT_EQ(host.find('/'), std::string::npos) << p.URL;  // no path, no trailing slash
      EXPECT_NE(host.find('.'), std::string::npos) << p.URL;
    }
    // The order is part of the contract, not just the set of names.
    EXPECT_THAT(names, ElementsAre("1ms", "DaoCloud", "Docker Proxy", "Baidu Cloud"));
  }
  // The serialized field names are lowercase "name" and "url".
  EXPECT_EQ(json::Marshal(boost::json::value_from((*noop.PresetMirrors(Ctx()))[0])),
            R"({"name":"1ms","url":"https://docker.1ms.run"})");
}

}  // namespace
}  // namespace bk::platform
