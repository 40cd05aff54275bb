// Selection, the Noop adapter and the helpers all adapters share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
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
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

enum class Kind { kNoop, kOpenWrt, kSystemd };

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
  Paths paths;
  paths.OpenWrt.InitDockerd = host.root() + "/init.d/dockerd";
  host.InstallInitScript(paths.OpenWrt.InitDockerd);

  struct Case {
    std::string option;
    Kind want;
  } cases[] = {
      {"noop", Kind::kNoop},       {" NOOP\t", Kind::kNoop},       {"openwrt", Kind::kOpenWrt},
      {"  OpenWrt ", Kind::kOpenWrt}, {"SYSTEMD", Kind::kSystemd}, {"\nsystemd\n", Kind::kSystemd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(New(c.option, paths)), c.want) << "option " << str::Quote(c.option);
  }
  EXPECT_TRUE(host.Calls().empty());
}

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
    FakeHost host(c.systemctl ? std::vector<std::string>{"systemctl"} : std::vector<std::string>{});
    Paths paths;
    paths.OpenWrt.InitDockerd = host.root() + "/init.d/dockerd";
    if (c.dockerd == "exec") host.InstallInitScript(paths.OpenWrt.InitDockerd);
    if (c.dockerd == "plain") WriteText(paths.OpenWrt.InitDockerd, "#!/bin/sh\n");
    if (c.dockerd == "dir") testing::fs::create_directories(paths.OpenWrt.InitDockerd);
    for (const char* option : {"", "  ", "auto", "Docker"}) {
      EXPECT_EQ(KindOf(New(option, paths)), c.want) << "option " << str::Quote(option);
    }
  }
}

// ---- Noop ----

TEST(NoopTest, ReadsAnswerUnsupportedAndChangesFail) {
  FakeHost host({"systemctl", "uci"});  // nothing may be run
  Noop noop;
  auto ctx = Ctx();

  auto st = noop.Status(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(json::Marshal(st->ToJSON()),
            R"({"running":false,"enabled":false,"adapter":"noop","available":false,)"
            R"("message":"No Docker service adapter is available on this platform."})");
  auto mirrors = noop.GetMirrors(ctx);
  ASSERT_TRUE(mirrors);
  EXPECT_EQ(json::Marshal(mirrors->ToJSON()),
            R"({"mirrors":[],"insecureRegistries":null,"supported":false,)"
            R"("message":"Docker mirror configuration is not supported on this platform."})");
  auto settings = noop.GetSettings(ctx);
  ASSERT_TRUE(settings);
  EXPECT_EQ(json::Marshal(settings->ToJSON()),
            R"({"dataRoot":"","autoStart":false,"supported":false,)"
            R"("message":"Docker settings are not supported on this platform."})");
  auto cands = noop.StorageCandidates(ctx);
  ASSERT_TRUE(cands);
  EXPECT_EQ(json::Marshal(cands->ToJSON()),
            R"({"supported":false,"adapter":"noop",)"
            R"("message":"Docker storage candidates are not supported on this platform.","candidates":[]})");
  auto check = noop.ValidateStorageTarget(ctx, "/mnt/x", "/opt/docker");
  ASSERT_TRUE(check);
  EXPECT_EQ(json::Marshal(check->ToJSON()),
            R"({"supported":false,"ready":true,"issues":null,"warnings":null,)"
            R"("message":"Storage target validation is not supported on this platform."})");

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
    EXPECT_THAT(names, ElementsAre("1ms", "DaoCloud", "Docker Proxy", "Baidu Cloud"));
  }
  EXPECT_EQ(json::Marshal((*noop.PresetMirrors(Ctx()))[0].ToJSON()),
            R"({"name":"1ms","url":"https://docker.1ms.run"})");
}

// ---- daemon configuration file ----

TEST(DaemonJSONTest, MissingAndEmptyFilesReadAsEmptyAndWriteBackAsBraces) {
  TempDir dir;
  std::string path = dir / "docker/daemon.json";
  auto missing = readDaemonJSON(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  WriteText(path, "");
  auto empty = readDaemonJSON(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(writeDaemonJSON(path, *empty));
  EXPECT_EQ(ReadText(path), "{}\n");
}

TEST(DaemonJSONTest, WritesSortedIndentedEscapedWithTrailingLineFeed) {
  TempDir dir;
  std::string path = dir / "daemon.json";
  WriteText(path, R"({"b": [1, 2.5, true, null], "a": {"y": "<&>", "x": {}}, "c": []})");
  auto config = readDaemonJSON(path);
  ASSERT_TRUE(config);
  ASSERT_TRUE(writeDaemonJSON(path, *config));
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": \"\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": []\n"
            "}\n");
}

TEST(DaemonJSONTest, ModesAndDirectory) {
  TempDir dir;
  // A new file in a missing directory: the directory is made, the file is 0644.
  std::string fresh = dir / "etc/docker/daemon.json";
  ASSERT_TRUE(writeDaemonJSON(fresh, {{"debug", true}}));
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "etc/docker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An existing file keeps its mode; no temp file is left beside it.
  ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
  ASSERT_TRUE(writeDaemonJSON(fresh, {{"debug", false}}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(fresh), "{\n  \"debug\": false\n}\n");
  int entries = 0;
  for (const auto& e : testing::fs::directory_iterator(dir / "etc/docker")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(DaemonJSONTest, SymlinkedFileIsWrittenAtItsTarget) {
  TempDir dir;
  std::string real = dir / "managed/daemon.json";
  WriteText(real, "{}");
  std::string link = dir / "docker/daemon.json";
  testing::fs::create_directories(dir / "docker");
  testing::fs::create_symlink(real, link);
  ASSERT_TRUE(writeDaemonJSON(link, {{"debug", true}}));
  EXPECT_TRUE(testing::fs::is_symlink(link));
  EXPECT_EQ(ReadText(real), "{\n  \"debug\": true\n}\n");
}

TEST(DaemonJSONTest, UnreadableOrNotAnObjectIsAnError) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"{not json", "invalid JSON"},
      {"[1, 2]", "json: cannot unmarshal array into value of type object"},
      {"null", "json: cannot unmarshal null into value of type object"},
      {"\"text\"", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "daemon.json";
    WriteText(path, c.content);
    auto got = readDaemonJSON(path);
    ASSERT_FALSE(got) << c.content;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.want));
  }
  // A directory in place of the file is a read error, not an empty config.
  testing::fs::create_directories(dir / "dir.json");
  auto got = readDaemonJSON(dir / "dir.json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::HasSubstr("is a directory"));
}

// ---- commands ----

TEST(CommandOutputTest, TrimmedOutputOrEmpty) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir / name;
    WriteText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  EXPECT_EQ(commandOutput(Ctx(), script("ok", "printf '  \\tword\\n\\n'\n"), {}), "word");
  EXPECT_EQ(commandOutput(Ctx(), script("args", "echo \"$1|$2\"\n"), {"a b", "*"}), "a b|*");
  EXPECT_EQ(commandOutput(Ctx(), script("fails", "echo word; exit 3\n"), {}), "");
  EXPECT_EQ(commandOutput(Ctx(), dir / "missing", {}), "");
  EXPECT_EQ(commandOutput(Ctx(), "bk-no-such-program-anywhere", {}), "");

  auto st = runCommand(Ctx(), script("status", "exit 4\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 4");
  st = runCommand(Ctx(), "bk-no-such-program-anywhere", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exec: \"bk-no-such-program-anywhere\": executable file not found in $PATH");
}

TEST(CommandOutputTest, DeadlineKillsTheCommand) {
  TempDir dir;
  std::string path = dir / "sleeper";
  WriteText(path, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  auto ctx = Context::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto st = runCommand(ctx, path, {});
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ReloadWithSystemctlTest, FallsBackToRestart) {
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
    FakeHost host({"systemctl"});
    host.Touch("systemd/docker.active");
    for (const auto& f : c.fail) host.FailOn(f);
    auto st = reloadWithSystemctl(Ctx());
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message, "exit status 1");
    }
    EXPECT_EQ(host.Calls(), c.calls);
  }
}

// ---- records ----

TEST(RecordsTest, KeysInFieldOrderWithOmissions) {
  MirrorConfig m{.Mirrors = {"https://a"}, .InsecureRegistries = std::vector<std::string>{}, .Supported = true,
                 .Path = "/etc/docker/daemon.json"};
  EXPECT_EQ(json::Marshal(m.ToJSON()),
            R"({"mirrors":["https://a"],"insecureRegistries":[],"supported":true,"path":"/etc/docker/daemon.json"})");
  Status s{.Running = true, .Enabled = true, .Adapter = "systemd", .Available = true};
  EXPECT_EQ(json::Marshal(s.ToJSON()), R"({"running":true,"enabled":true,"adapter":"systemd","available":true})");
  StorageCandidate c{.MountPoint = "/mnt/sda1", .Source = "/dev/sda1", .Filesystem = "ext4",
                     .SizeBytes = 68719476736ull, .AvailableBytes = 1, .SuggestedPath = "/mnt/sda1/docker",
                     .Eligible = true, .Recommended = true};
  EXPECT_EQ(json::Marshal(c.ToJSON()),
            R"({"mountPoint":"/mnt/sda1","source":"/dev/sda1","filesystem":"ext4","sizeBytes":68719476736,)"
            R"("availableBytes":1,"suggestedPath":"/mnt/sda1/docker","eligible":true,"recommended":true})");
  c.Reasons = {"read-only filesystem"};
  EXPECT_THAT(json::Marshal(c.ToJSON()), ::testing::EndsWith(R"("reasons":["read-only filesystem"]})"));
}

}  // namespace
}  // namespace bk::platform
