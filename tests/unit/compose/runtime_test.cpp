#include "services/compose/runtime.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "compose/test_support.h"

namespace bk::compose {
namespace {

using testing::Call;
using testing::kTwoServices;
using testing::ReadText;
using testing::RecordingRunner;
using testing::TempDir;
using testing::WriteText;
using Args = std::vector<std::string>;

class RuntimeTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>(tmp_.path());
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  Runtime runtime_{store_, runner_};
  ContextPtr ctx_ = Context::Background();

  std::string Dir(const std::string& name) const { return tmp_.path() + "/compose/" + name; }
  void Make(const std::string& name, std::vector<File> files = {}) {
    auto p = store_->Create(ctx_, name, kTwoServices, "", "", files);
    ASSERT_TRUE(p) << p.error().message;
  }
};

TEST_F(RuntimeTest, CommandLinesOfEveryOperation) {
  Make("web", {{"override.yml", kTwoServices, false}, {"compose.yaml", kTwoServices, true}});
  const std::string d = Dir("web");
  const Args prefix = {"compose", "-f", d + "/compose.yaml", "-f", d + "/override.yml", "-p", "web"};
  auto with = [&](Args tail) {
    Args a = prefix;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };

  runtime_.Start(ctx_, "web");
  runtime_.Stop(ctx_, "web");
  runtime_.Restart(ctx_, "web");
  runtime_.Recreate(ctx_, "web");
  runtime_.Logs(ctx_, "web", "", "", "", false, false);
  runtime_.Logs(ctx_, "web", " db ", " 5 ", " 10m ", true, true);
  runtime_.StreamLogs(ctx_, "web", "", "100", "", false, [](const StreamEvent&) {});
  runtime_.StreamBuild(ctx_, "web", [](const StreamEvent&) {});
  runtime_.Logs(ctx_, "web", "-x", "1", "", false, false);

  std::vector<std::pair<std::string, Args>> want = {
      {"run", with({"up", "-d"})},
      {"run", with({"stop"})},
      {"run", with({"restart"})},
      {"run", with({"up", "-d", "--force-recreate"})},
      {"run", with({"logs", "--tail", "200"})},
      {"run", with({"logs", "--tail", "5", "--since", "10m", "--timestamps", "-f", "db"})},
      {"stream", with({"logs", "--tail", "100", "-f"})},
      {"stream", with({"build", "--progress", "plain"})},
      {"run", with({"logs", "--tail", "1", "--", "-x"})},
  };
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].kind, want[i].first);
    EXPECT_EQ(calls[i].args, want[i].second);
    EXPECT_EQ(calls[i].dir, d);
    EXPECT_EQ(calls[i].project, "web");
  }
}

TEST_F(RuntimeTest, RelativeDataDirGivesFilePathsTheToolCanFind) {
  // The tool runs in the project directory, so -f paths must not be
  // relative to ours.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  auto store = std::make_shared<Store>("data");
  Runtime runtime(store, runner_);
  auto made = store->Create(ctx_, "web", kTwoServices, "", "", {});
  runtime.Start(ctx_, "web");
  std::filesystem::current_path(old);
  ASSERT_TRUE(made) << made.error().message;
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, "data/compose/web");
  EXPECT_EQ(calls[0].args,
            (Args{"compose", "-f", tmp_.path() + "/data/compose/web/compose.yaml", "-p", "web", "up", "-d"}));
}

TEST_F(RuntimeTest, UnknownProjectRunsNothing) {
  auto out = runtime_.Start(ctx_, "nope");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "open " + Dir("nope") + "/compose.yaml: no such file or directory");
  auto st = runtime_.StreamBuild(ctx_, "nope", [](const StreamEvent&) {});
  EXPECT_FALSE(st);
  EXPECT_EQ(runtime_.Delete(ctx_, "../x", false).error->message, "invalid compose project name");
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(RuntimeTest, DeleteRemovesFilesOnlyAfterDown) {
  Make("web");
  runner_->on_run = [](const Call&) {
    CommandOutcome o;
    o.result.ExitCode = 1;
    o.error = Error("no such network");
    return o;
  };
  auto out = runtime_.Delete(ctx_, "web", true);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "no such network");
  EXPECT_TRUE(std::filesystem::exists(Dir("web") + "/compose.yaml"));
  EXPECT_EQ(runner_->Calls().back().args,
            (Args{"compose", "-f", Dir("web") + "/compose.yaml", "-p", "web", "down", "--remove-orphans",
                  "--timeout", "10", "--volumes"}));

  runner_->on_run = [](const Call&) {
    CommandOutcome o;
    o.result.Stderr = "Removing web_1 ... done";
    return o;
  };
  out = runtime_.Delete(ctx_, "web", false);
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(out.result.Stderr, "Removing web_1 ... done");
  EXPECT_FALSE(std::filesystem::exists(Dir("web")));
  EXPECT_EQ(runner_->Calls().back().args.back(), "10");
}

TEST_F(RuntimeTest, ListProjectsFillsStatusAndKeepsGoingAfterFailures) {
  Make("alpha");
  Make("beta");
  Make("gamma");
  runner_->on_run = [&](const Call& c) {
    CommandOutcome o;
    EXPECT_EQ(std::vector<std::string>(c.args.end() - 4, c.args.end()), (Args{"ps", "-a", "--format", "json"}));
    if (c.project == "alpha") {
      o.result.Stdout = R"([{"Service":"web","State":"running","ID":"abc","Image":"busybox",
        "Publishers":[{"URL":"0.0.0.0","TargetPort":80,"PublishedPort":8080,"Protocol":"tcp"}]},
        {"Service":"db","State":"exited","ExitCode":137}])";
    } else if (c.project == "beta") {
      o.result.ExitCode = 1;
      o.error = Error("docker compose plugin is not available");
    }
    return o;
  };
  auto list = runtime_.ListProjects(ctx_);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  const Project& a = (*list)[0];
  EXPECT_EQ(a.Status, "partial");
  ASSERT_EQ(a.Services.size(), 2u);
  EXPECT_EQ(json::Marshal(ToJSON(a.Services[0])),
            R"({"name":"web","status":"running","rawStatus":"running","containerId":"abc","image":"busybox",)"
            R"("ports":[{"url":"0.0.0.0","targetPort":80,"publishedPort":8080,"protocol":"tcp"}]})");
  EXPECT_EQ(a.Services[1].Status, "exited");
  EXPECT_EQ(a.Services[1].ExitCode, 137);
  EXPECT_EQ((*list)[1].Status, "error");
  EXPECT_EQ((*list)[1].StatusMessage, "docker compose plugin is not available");
  EXPECT_EQ((*list)[2].Status, "stopped");
  EXPECT_TRUE((*list)[2].Services.empty());
  auto o = ToJSON((*list)[2]).as_object();
  EXPECT_FALSE(o.contains("services"));
  EXPECT_FALSE(o.contains("statusMessage"));
}

TEST(ParseTest, ArrayAndLinesGiveTheSameServices) {
  const std::string array =
      R"([{"Service":"web","State":"running","ID":"1"},{"Name":"p-db-1","Status":"Up 3 minutes","ContainerID":"2","Health":"Healthy"}])";
  const std::string lines =
      "{\"Service\":\"web\",\"State\":\"running\",\"ID\":\"1\"}\n\n  not json\n"
      "{\"Name\":\"p-db-1\",\"Status\":\"Up 3 minutes\",\"ContainerID\":\"2\",\"Health\":\"Healthy\"}\r\n";
  auto a = parseComposeServices(array);
  auto b = parseComposeServices(lines);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json::Marshal(ToJSON(a[i])), json::Marshal(ToJSON(b[i])));
  }
  EXPECT_EQ(a[1].Name, "p-db-1");
  EXPECT_EQ(a[1].Status, "running");
  EXPECT_EQ(a[1].RawStatus, "Up 3 minutes");
  EXPECT_EQ(a[1].ContainerID, "2");
  EXPECT_EQ(a[1].Health, "healthy");
  EXPECT_TRUE(parseComposeServices("").empty());
  EXPECT_TRUE(parseComposeServices("[not json").empty());
  auto unknown = parseComposeServices(R"({"Service":"x"})");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Status, "unknown");
  EXPECT_EQ(unknown[0].RawStatus, "");
}

TEST(ParseTest, NormalizeServiceStatus) {
  std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"  ", ""},
      {"running", "running"},  {"Up 2 hours", "running"},  {"UP", "running"},
      {"Exited (137) 5 seconds ago", "exited"}, {"paused", "paused"}, {"Up 1 minute (Paused)", "running"},
      {"Restarting (1) 2s ago", "restarting"}, {"created", "created"}, {"dead", "dead"},
      {" Removing ", "removing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeServiceStatus(in), want) << in;
}

TEST(ParseTest, AggregateStatus) {
  auto svc = [](std::vector<std::string> states) {
    std::vector<Service> out;
    for (auto& s : states) {
      Service v;
      v.Name = "x";
      v.Status = s;
      out.push_back(v);
    }
    return out;
  };
  std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "stopped"},
      {{"running", "RUNNING"}, "running"},
      {{"running", "running", "exited"}, "partial"},
      {{"exited", "stopped"}, "exited"},
      {{"exited", "created"}, "stopped"},
      {{"created"}, "stopped"},
      {{"paused", "unknown"}, "stopped"},
  };
  for (const auto& [states, want] : cases) EXPECT_EQ(aggregateStatus(svc(states)), want);
}

TEST(ParseTest, FieldReaders) {
  auto doc = json::Parse(
      R"({"s":" a ","n":137,"f":1.5,"w":2.0,"neg":-3.9,"b":true,"nul":null,"str":" 42 ","bad":"x","arr":[1]})");
  ASSERT_TRUE(doc);
  const auto& o = doc->as_object();
  EXPECT_EQ(stringField(o, "s"), " a ");
  EXPECT_EQ(stringField(o, "n"), "137");
  EXPECT_EQ(stringField(o, "f"), "1.5");
  EXPECT_EQ(stringField(o, "w"), "2");
  EXPECT_EQ(stringField(o, "b"), "true");
  EXPECT_EQ(stringField(o, "nul"), "");
  EXPECT_EQ(stringField(o, "missing"), "");
  EXPECT_EQ(intField(o, "n"), 137);
  EXPECT_EQ(intField(o, "f"), 1);
  EXPECT_EQ(intField(o, "neg"), -3);
  EXPECT_EQ(intField(o, "str"), 42);
  EXPECT_EQ(intField(o, "bad"), 0);
  EXPECT_EQ(intField(o, "b"), 0);
  EXPECT_EQ(intField(o, "arr"), 0);
  EXPECT_EQ(intField(o, "missing"), 0);

  auto pubs = json::Parse(R"({"p":[{"URL":"::","TargetPort":"53","PublishedPort":5353,"Protocol":"udp"},7,null],"s":"0.0.0.0:80->80/tcp"})");
  ASSERT_TRUE(pubs);
  auto ports = parsePublishers(pubs->as_object().if_contains("p"));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].URL, "::");
  EXPECT_EQ(ports[0].TargetPort, 53);
  EXPECT_EQ(ports[0].PublishedPort, 5353);
  EXPECT_TRUE(parsePublishers(pubs->as_object().if_contains("s")).empty());
  EXPECT_TRUE(parsePublishers(nullptr).empty());
}

TEST(ParseTest, ComposeCommandError) {
  struct Case {
    Error failure;
    std::string stderr_text;
    std::string want;
  } cases[] = {
      {Error("exec: \"docker\": executable file not found in $PATH", ErrorKind::kNotFound), "",
       "docker CLI is not available"},
      {Error("exit status 1"), "docker: 'compose' is not a docker command.\nSee 'docker --help'",
       "docker compose plugin is not available"},
      {Error("exit status 1"), "unknown command: docker compose\n\nRun 'docker --help'",
       "docker compose plugin is not available"},
      {Error("exit status 125"), "unknown shorthand flag: 'f' in -f\nSee 'docker --help'.\n\nUsage:  docker [OPTIONS]",
       "docker compose plugin is not available"},
      {Error("exit status 1"), "  no configuration file provided: not found\n", "no configuration file provided: not found"},
      {Error("exit status 2"), "", "exit status 2"},
      {Error("signal: killed"), " \n", "signal: killed"},
      {Error("exit status 1"), "Error: Executable File Not Found", "docker CLI is not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composeCommandError(c.failure, c.stderr_text).message, c.want) << c.stderr_text;
  }
}

TEST(RecordsTest, JSONForms) {
  EXPECT_EQ(json::Marshal(ToJSON(CommandResult{"o", "e", -1})), R"({"stdout":"o","stderr":"e","exitCode":-1})");
  EXPECT_EQ(json::Marshal(ToJSON(StreamEvent{"l", "stderr", "t"})), R"({"line":"l","stream":"stderr","timestamp":"t"})");
  Service bare;
  bare.Name = "web";
  bare.Status = "unknown";
  EXPECT_EQ(json::Marshal(ToJSON(bare)), R"({"name":"web","status":"unknown"})");
}

// ---- DockerComposeRunner against small programs ----

class RunnerTest : public ::testing::Test {
 protected:
  TempDir tmp_;

  // An executable shell script in the temp dir.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    WriteText(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  struct Collected {
    std::mutex mu;
    std::vector<StreamEvent> events;
    LineCallback cb() {
      return [this](const StreamEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      };
    }
    std::vector<std::string> Lines(const std::string& stream) {
      std::lock_guard lock(mu);
      std::vector<std::string> out;
      for (const auto& e : events) {
        if (e.Stream == stream) out.push_back(e.Line);
      }
      return out;
    }
  };
};

// Sets PATH for the scope of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(RunnerTest, CheckComposeCLI) {
  std::filesystem::create_directories(tmp_ / "none");
  {
    ScopedPath path(tmp_ / "none");
    EXPECT_EQ(CheckComposeCLI(Context::Background()), std::make_pair(false, std::string("docker CLI is not available")));
  }
  Script("bad/docker", "echo \"docker: '$1' is not a docker command.\" >&2; exit 1\n");
  {
    ScopedPath path(tmp_ / "bad");
    EXPECT_EQ(CheckComposeCLI(Context::Background()),
              std::make_pair(false, std::string("docker compose plugin is not available")));
  }
  Script("good/docker", "[ \"$*\" = \"compose version\" ] || exit 9\necho 'Docker Compose version v2'\n");
  ScopedPath path(tmp_ / "good");
  EXPECT_EQ(CheckComposeCLI(Context::Background()), std::make_pair(true, std::string("available")));
}

TEST_F(RunnerTest, RunCapturesOutputsExitCodeAndDirectory) {
  std::string prog = Script("docker", "echo \"out $* in $(pwd)\"; echo err >&2; exit 3\n");
  DockerComposeRunner runner(prog);
  auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "ps"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.result.Stdout, "out compose ps in " + tmp_.path() + "\n");
  EXPECT_EQ(out.result.Stderr, "err\n");
  EXPECT_EQ(out.result.ExitCode, 3);
  EXPECT_EQ(out.error->message, "err");

  std::string ok = Script("ok", "echo fine\n");
  out = DockerComposeRunner(ok).Run(Context::Background(), tmp_.path(), "web", {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result.ExitCode, 0);
}

TEST_F(RunnerTest, MissingDockerAndMissingPlugin) {
  std::filesystem::create_directories(tmp_ / "empty");
  {
    ScopedPath path(tmp_ / "empty");
    DockerComposeRunner runner;
    auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "up", "-d"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message, "docker CLI is not available");
    EXPECT_EQ(out.result.ExitCode, -1);
    auto st = runner.Stream(Context::Background(), tmp_.path(), "web", [](const StreamEvent&) {}, {"compose"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "exec: \"docker\": executable file not found in $PATH");
  }
  // What the docker CLI prints when the compose plugin is missing.
  Script("bin/docker", "echo \"docker: '$1' is not a docker command.\" >&2\necho \"See 'docker --help'\" >&2\nexit 1\n");
  ScopedPath path(tmp_ / "bin");
  DockerComposeRunner runner;
  auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "up", "-d"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "docker compose plugin is not available");
  Collected got;
  auto st = runner.Stream(Context::Background(), tmp_.path(), "web", got.cb(), {"compose", "logs", "-f"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1");
  EXPECT_EQ(got.Lines("stderr"),
            (std::vector<std::string>{"docker: 'compose' is not a docker command.", "See 'docker --help'"}));
}

TEST_F(RunnerTest, StreamSplitsBothPipesIntoLines) {
  std::string prog = Script("docker",
                            "printf 'one\\r\\ntwo\\n' ; printf 'e1\\ne2' >&2; printf 'three'\n"
                            "head -c 70000 /dev/zero | tr '\\0' x; echo; echo after\n");
  Collected got;
  auto st = DockerComposeRunner(prog).Stream(Context::Background(), tmp_.path(), "web", got.cb(), {});
  ASSERT_TRUE(st) << st.error().message;
  auto out = got.Lines("stdout");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "one");
  EXPECT_EQ(out[1], "two");
  // An over-long line is cut to 64 KiB and the reader goes on.
  EXPECT_EQ(out[2], "three" + std::string(DockerComposeRunner::kMaxLine - 5, 'x'));
  EXPECT_EQ(out[3], "after");
  EXPECT_EQ(got.Lines("stderr"), (std::vector<std::string>{"e1", "e2"}));
  for (const auto& e : got.events) EXPECT_FALSE(e.Timestamp.empty());
}

TEST_F(RunnerTest, StreamOfStderrOnlyAndFailure) {
  std::string prog = Script("docker", "echo a >&2; echo b >&2; exit 4\n");
  Collected got;
  auto st = DockerComposeRunner(prog).Stream(Context::Background(), tmp_.path(), "web", got.cb(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 4");
  EXPECT_TRUE(got.Lines("stdout").empty());
  EXPECT_EQ(got.Lines("stderr"), (std::vector<std::string>{"a", "b"}));
}

// Gone or a zombie waiting for init to reap it.
bool ProcessGone(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadText(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(RunnerTest, EndingTheContextKillsASilentCommandAndItsChildren) {
  // The script starts a child (like the CLI starting its compose plugin)
  // and prints nothing.
  std::string pidfile = tmp_ / "child.pid";
  std::string prog = Script("docker", "sleep 300 &\necho $! > " + pidfile + "\nwait\n");
  auto ctx = Context::WithCancel(Context::Background());
  Collected got;
  std::atomic<bool> returned{false};
  Status result;
  std::thread t([&] {
    result = DockerComposeRunner(prog).Stream(ctx, tmp_.path(), "web", got.cb(), {"compose", "logs", "-f"});
    returned = true;
  });
  pid_t child = ReadPid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(returned);
  auto start = std::chrono::steady_clock::now();
  ctx->Cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "signal: killed");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << child << " still there";
  EXPECT_TRUE(got.events.empty());
}

TEST_F(RunnerTest, DeadlineKillsRun) {
  std::string prog = Script("docker", "echo partial >&2; exec sleep 300\n");
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto out = DockerComposeRunner(prog).Run(ctx, tmp_.path(), "web", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_EQ(out.error->message, "partial");
  auto later = DockerComposeRunner(prog).Run(ctx, tmp_.path(), "web", {});
  EXPECT_EQ(later.error->message, "context deadline exceeded");
}

}  // namespace
}  // namespace bk::compose
