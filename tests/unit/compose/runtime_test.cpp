/*
 * Tests Runtime, which turns project operations into docker compose command lines for a runner.
 * The setup uses a Store in a temp directory and a RecordingRunner that logs each call (kind,
 * args, directory, project); on_run sets the runner's reply. The tests pin the exact arguments of
 * each operation and that -f paths are absolute. They check that unknown or invalid projects reach
 * no runner, and that Delete removes files only after down succeeds or after an injected probe
 * reports nothing left. They also check that ListProjects builds each project's status from ps
 * output and carries on past a failing project.
 */
#include "services/compose/runtime.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "compose/test_support.h"

namespace bk::compose {
namespace {

using testing::Call;
using testing::kTwoServices;
using testing::RecordingRunner;
using testing::TempDir;
using Args = std::vector<std::string>;

class RuntimeTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>(tmp_.path());
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  Runtime runtime_{store_, runner_};
  ContextPtr ctx_ = Context::Background();

  // Project folders live under <data dir>/compose/<name>.
  std::string Dir(const std::string& name) const { return tmp_.path() + "/compose/" + name; }
  // Creates the project with kTwoServices as its YAML plus any given files, and fails the test if
  // the store refuses.
  void Make(const std::string& name, std::vector<File> files = {}) {
    auto p = store_->Create(ctx_, name, kTwoServices, "", "", files);
    ASSERT_TRUE(p) << p.error().message;
  }
};

TEST_F(RuntimeTest, CommandLinesOfEveryOperation) {
  Make("web", {{"override.yml", kTwoServices, false}, {"compose.yaml", kTwoServices, true}});
  const std::string d = Dir("web");
  // The primary compose.yaml comes first in the -f list, although it is second in the given files.
  // Every command also carries the project name once as --project-name.
  const Args prefix = {"compose", "-f", d + "/compose.yaml", "-f", d + "/override.yml", "--project-name=web"};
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
  // Blanks around service, tail and since are trimmed. An empty tail becomes 200, as the call
  // before shows. The two flags add --timestamps and -f, and the service name goes last.
  runtime_.Logs(ctx_, "web", " db ", " 5 ", " 10m ", true, true);
  runtime_.StreamLogs(ctx_, "web", "", "100", "", false, [](const StreamEvent&) {});
  runtime_.StreamBuild(ctx_, "web", [](const StreamEvent&) {});
  // A service starting with "-" is placed after "--", so the tool cannot read it as an option.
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
  // The working directory is restored before any assertion runs, so a failed check cannot leave
  // later tests in the temp folder. The runner's directory stays relative, while the -f path is
  // made absolute.
  std::filesystem::current_path(old);
  ASSERT_TRUE(made) << made.error().message;
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dir, "data/compose/web");
  EXPECT_EQ(calls[0].args,
            (Args{"compose", "-f", tmp_.path() + "/data/compose/web/compose.yaml", "--project-name=web", "up", "-d"}));
}

// Starting a missing project fails with the store's open error, and a name with ".." is refused.
// Neither call reaches the runner.
TEST_F(RuntimeTest, UnknownProjectRunsNothing) {
  auto out = runtime_.Start(ctx_, "nope");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "open " + Dir("nope") + "/compose.yaml: no such file or directory");
  auto st = runtime_.StreamBuild(ctx_, "nope", [](const StreamEvent&) {});
  EXPECT_FALSE(st);
  EXPECT_EQ(runtime_.Delete(ctx_, "../x", false).error->message, "invalid compose project name");
  EXPECT_TRUE(runner_->Calls().empty());
}

// A failing down keeps the files and returns its error. The args show --remove-orphans, a 10 s
// timeout and, because the flag is true, --volumes. In the second call down succeeds, so the
// folder goes and down's output is the answer.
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
            (Args{"compose", "-f", Dir("web") + "/compose.yaml", "--project-name=web", "down", "--remove-orphans",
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
  // Without the volumes flag the argument list ends at the timeout value.
  EXPECT_EQ(runner_->Calls().back().args.back(), "10");
}

// The third Runtime argument is a probe asked what the engine still holds of a project. When down
// fails, the folder is deleted only if the probe gives an empty list. A non-empty list, or a probe
// failure, is appended to down's error instead.
TEST_F(RuntimeTest, FailedDownDeletesWhenTheEngineHoldsNothingOfTheProject) {
  Result<std::vector<std::string>> left = std::vector<std::string>{};
  std::vector<std::string> asked;
  Runtime runtime(store_, runner_, [&](const ContextPtr&, const std::string& project) {
    asked.push_back(project);
    return left;
  });
  runner_->on_run = [](const Call&) {
    CommandOutcome o;
    o.result.ExitCode = 1;
    o.error = Error("docker compose plugin is not available");
    return o;
  };
  struct Case {
    const char* name;
    Result<std::vector<std::string>> left;
    bool deleted;
    std::string message;
  } cases[] = {
      {"still running", std::vector<std::string>{"container web-web-1 (running)", "network web_default"}, false,
       "docker compose plugin is not available; still present: container web-web-1 (running), network "
       "web_default"},
      {"engine unreachable", Fail("Cannot connect to the Docker daemon"), false,
       "docker compose plugin is not available; cannot tell what of the project still runs: Cannot connect to the "
       "Docker daemon"},
      {"nothing left", std::vector<std::string>{}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made when absent: it does not exist before the first case, and a case that
    // deletes it leaves none for the next.
    if (!std::filesystem::exists(Dir("web"))) Make("web");
    left = c.left;
    asked.clear();
    auto out = runtime.Delete(ctx_, "web", false);
    EXPECT_EQ(asked, Args{"web"});
    EXPECT_EQ(std::filesystem::exists(Dir("web")), !c.deleted);
    if (c.deleted) {
      EXPECT_TRUE(out.ok()) << out.error->message;
      EXPECT_EQ(out.result.ExitCode, 1);  // what "down" said stays in the answer
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->message, c.message);
    }
  }
  // An unknown project asks nothing and runs nothing.
  asked.clear();
  EXPECT_FALSE(runtime.Delete(ctx_, "nope", false).ok());
  EXPECT_TRUE(asked.empty());
}

// Three projects with three outcomes. alpha has one running and one exited service, so its status
// is "partial". beta's ps fails, so its status is "error" with the message. gamma's empty output
// gives "stopped". An empty service list and an empty message are left out of the JSON.
TEST_F(RuntimeTest, ListProjectsFillsStatusAndKeepsGoingAfterFailures) {
  Make("alpha");
  Make("beta");
  Make("gamma");
  runner_->on_run = [&](const Call& c) {
    CommandOutcome o;
    // Every ps call must end with these four arguments.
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
  EXPECT_EQ(json::Marshal(boost::json::value_from(a.Services[0])),
            R"({"name":"web","status":"running","rawStatus":"running","containerId":"abc","image":"busybox",)"
            R"("ports":[{"url":"0.0.0.0","targetPort":80,"publishedPort":8080,"protocol":"tcp"}]})");
  EXPECT_EQ(a.Services[1].Status, "exited");
  EXPECT_EQ(a.Services[1].ExitCode, 137);
  EXPECT_EQ((*list)[1].Status, "error");
  EXPECT_EQ((*list)[1].StatusMessage, "docker compose plugin is not available");
  EXPECT_EQ((*list)[2].Status, "stopped");
  EXPECT_TRUE((*list)[2].Services.empty());
  auto o = boost::json::value_from((*list)[2]).as_object();
  EXPECT_FALSE(o.contains("services"));
  EXPECT_FALSE(o.contains("statusMessage"));
}

}  // namespace
}  // namespace bk::compose
