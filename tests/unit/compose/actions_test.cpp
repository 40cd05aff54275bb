/*
 * Tests compose actions. ParseAction maps a fixed set of action names to compose command-line
 * arguments, and ActionManager runs such an action in the background through a Runtime built on a
 * Store of project files and a RecordingRunner. The runner's on_stream hook scripts each run's
 * output and result, and the runner records every call. Start returns a TaskStatus at once; the
 * tests then wait on Done and read Snapshot, EventsAfter and Latest. A project admits one action
 * at a time, different projects run side by side, and Stop cancels the run's context.
 */
#include "services/compose/actions.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "services/compose/build.h"
#include "compose/test_support.h"

namespace bk::compose {
namespace {

using testing::Call;
using testing::kTwoServices;
using testing::RecordingRunner;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(ActionTest, NamesAndArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{"up", {"up", "-d"}},
                                         {"down", {"down", "--remove-orphans"}},
                                         {"stop", {"stop"}},
                                         {"restart", {"restart"}},
                                         {"recreate", {"up", "-d", "--force-recreate"}},
                                         {"pull", {"pull"}}}) {
    // Each name must round-trip: ParseAction, then ActionName must give the same name back.
    // ActionArgs must also match; for example, recreate expands to up -d --force-recreate.
    auto a = ParseAction(c.name);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(ActionName(*a), c.name);
    EXPECT_EQ(ActionArgs(*a), c.args) << c.name;
  }
  struct Refused {
    std::string name;
    std::string message;
  };
  const std::string use = ": use up, down, stop, restart, recreate or pull";
  // Matching is exact, so case changes, surrounding spaces, extra arguments and names outside the
  // list all fail with kInvalid.
  for (const auto& r : std::vector<Refused>{
           {"", "unknown compose action \"\"" + use},
           {"UP", "unknown compose action \"UP\"" + use},
           {" up", "unknown compose action \" up\"" + use},
           {"build", "unknown compose action \"build\"" + use},
           {"up -d --build", "unknown compose action \"up -d --build\"" + use},
           {"--help", "unknown compose action \"--help\"" + use},
           {"up\n", "unknown compose action" + use},
           {std::string(100, 'x'), "unknown compose action" + use}}) {
    auto a = ParseAction(r.name);
    ASSERT_FALSE(a) << r.name;
    EXPECT_EQ(a.error().message, r.message);
    EXPECT_TRUE(a.error().Is(ErrorKind::kInvalid));
  }
}

class ActionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both projects are created from the same two-service compose text, so web and db both exist
    // under the temporary directory.
    ASSERT_TRUE(store_->Create(ctx_, "web", kTwoServices, "", "", {}));
    ASSERT_TRUE(store_->Create(ctx_, "db", kTwoServices, "", "", {}));
  }

  // Fails the test if the task is unknown or does not finish within 10s; otherwise it returns the
  // task's final snapshot.
  TaskStatus WaitDone(const std::string& id) {
    auto done = actions_.Done(id);
    EXPECT_TRUE(done);
    if (!done) return {};
    EXPECT_TRUE((*done)->WaitFor(10s)) << "action did not finish";
    return *actions_.Snapshot(id);
  }

  TempDir tmp_;
  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<Store> store_ = std::make_shared<Store>(tmp_.path());
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(store_, runner_);
  // Each member uses one declared above it: tmp_ before store_, runner_ and store_ before
  // runtime_, and runtime_ before actions_. Keep the declaration order.
  ActionManager actions_{runtime_};
};

TEST_F(ActionManagerTest, RunsTheActionsCommandLineStreamed) {
  runner_->on_stream = [](const Call&, const ContextPtr&, const LineCallback& cb) {
    // One line carries a timestamp and the next carries none, which lets the test check the
    // fill-in below.
    cb(StreamEvent{"Creating web_web_1 ... done", "stderr", "t"});
    cb(StreamEvent{"ready", "stdout", ""});
    return Status{};
  };
  // The padded name is trimmed before use.
  auto started = actions_.Start(ctx_, " web ", Action::kPull);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->ProjectName, "web");
  EXPECT_EQ(started->Action, "pull");
  EXPECT_TRUE(started->ID.starts_with("web-")) << started->ID;

  TaskStatus final = WaitDone(started->ID);
  EXPECT_EQ(final.Status, "succeeded");
  EXPECT_EQ(final.Action, "pull");
  EXPECT_EQ(final.EventCount, 2);
  auto lines = actions_.EventsAfter(started->ID, 0);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->events.size(), 2u);
  // Sequence numbers start at 1 and follow the order in which the runner emitted the lines.
  EXPECT_EQ(lines->events[0].Sequence, 1);
  EXPECT_EQ(lines->events[0].Stream, "stderr");
  EXPECT_EQ(lines->events[1].Line, "ready");
  // The manager fills in the timestamp the runner left empty.
  EXPECT_FALSE(lines->events[1].Timestamp.empty());

  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "stream");
  EXPECT_EQ(calls[0].dir, tmp_.path() + "/compose/web");
  // The runner is given the project directory, an explicit -f compose file and --project-name, all
  // ahead of the action's own arguments.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"compose", "-f", tmp_.path() + "/compose/web/compose.yaml",
                                                     "--project-name=web", "pull"}));

  auto json = boost::json::value_from(final).as_object();
  EXPECT_EQ(json["action"], "pull");
  EXPECT_EQ(json["status"], "succeeded");
  // A succeeded status has no error field in its JSON.
  EXPECT_FALSE(json.contains("error"));
}

TEST_F(ActionManagerTest, OneActionOfAProjectAtATime) {
  auto release = Context::WithCancel(Context::Background());
  std::atomic<int> running{0};
  runner_->on_stream = [&](const Call& c, const ContextPtr&, const LineCallback&) {
    // Among the actions started here, only up ends with "-d" (down ends with --remove-orphans), so
    // only the up run blocks.
    if (c.args.back() == "-d") {  // the up runs on until released
      running.fetch_add(1);
      release->Wait();
    }
    return Status{};
  };
  auto up = actions_.Start(ctx_, "web", Action::kUp);
  ASSERT_TRUE(up);

  auto second = actions_.Start(ctx_, "web", Action::kDown);
  ASSERT_FALSE(second);
  // The refusal names the action that is still running and is marked kConflict.
  EXPECT_EQ(second.error().message, "compose project web is busy: up is still running");
  EXPECT_TRUE(second.error().Is(ErrorKind::kConflict));

  // Another project is not held up.
  auto other = actions_.Start(ctx_, "db", Action::kRestart);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(WaitDone(other->ID).Status, "succeeded");

  release->Cancel();
  EXPECT_EQ(WaitDone(up->ID).Status, "succeeded");
  auto after = actions_.Start(ctx_, "web", Action::kDown);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(WaitDone(after->ID).Status, "succeeded");
  // The count of 1 shows that only the first up reached the runner's blocking branch.
  EXPECT_EQ(running.load(), 1);
}

TEST_F(ActionManagerTest, ConcurrentStartsLetExactlyOneRun) {
  auto release = Context::WithCancel(Context::Background());
  runner_->on_stream = [&](const Call&, const ContextPtr&, const LineCallback&) {
    release->Wait();
    return Status{};
  };
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      // Eight threads race to start an action on one project. Exactly one must win, which needs
      // the busy check and the registration to happen as one step.
      auto s = actions_.Start(ctx_, "web", Action::kUp);
      if (s) {
        ok.fetch_add(1);
        ids[i] = s->ID;
      } else if (s.error().Is(ErrorKind::kConflict)) {
        busy.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  release->Cancel();
  for (const auto& id : ids) {
    // Only the winner's slot holds an ID.
    if (!id.empty()) WaitDone(id);
  }
}

TEST_F(ActionManagerTest, StopCancelsAndAFailureKeepsItsText) {
  runner_->on_stream = [](const Call& c, const ContextPtr& ctx, const LineCallback& cb) -> Status {
    // The pull fails at once. Every other action blocks until its context ends and then reports
    // that it was killed.
    if (c.args.back() == "pull") {
      cb(StreamEvent{"manifest unknown", "stderr", "t"});
      return Fail("exit status 1");
    }
    cb(StreamEvent{"Pulling", "stderr", "t"});
    ctx->Wait();
    return Fail("signal: killed");
  };
  auto failed = actions_.Start(ctx_, "web", Action::kPull);
  ASSERT_TRUE(failed);
  TaskStatus f = WaitDone(failed->ID);
  EXPECT_EQ(f.Status, "failed");
  EXPECT_EQ(f.Error, "exit status 1");

  auto up = actions_.Start(ctx_, "web", Action::kUp);
  ASSERT_TRUE(up);
  // Polls until the first event arrives, so Stop lands while the run is inside the runner.
  for (int i = 0; i < 1000 && actions_.Snapshot(up->ID)->EventCount == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(actions_.Stop(up->ID));
  TaskStatus c = WaitDone(up->ID);
  // The run is marked canceled, not failed, even though the runner returned an error, and the
  // error text is kept.
  EXPECT_EQ(c.Status, "canceled");
  EXPECT_EQ(c.Error, "signal: killed");
  EXPECT_FALSE(c.FinishedAt.empty());
}

TEST_F(ActionManagerTest, LatestIsTheProjectsNewest) {
  // Before any action has run, Latest fails.
  EXPECT_EQ(actions_.Latest("web").error().message, "compose action not found");
  auto a = actions_.Start(ctx_, "web", Action::kUp);
  ASSERT_TRUE(a);
  WaitDone(a->ID);
  auto b = actions_.Start(ctx_, "db", Action::kUp);
  ASSERT_TRUE(b);
  WaitDone(b->ID);
  auto c = actions_.Start(ctx_, "web", Action::kStop);
  ASSERT_TRUE(c);
  WaitDone(c->ID);
  // Latest is per project: the later db start does not displace web's newest action.
  EXPECT_EQ(*actions_.Latest("web"), c->ID);
  EXPECT_EQ(*actions_.Latest("db"), b->ID);
}

TEST_F(ActionManagerTest, RefusedBeforeAnythingRuns) {
  for (auto err : {actions_.Stop("nope").error(), actions_.Snapshot("nope").error(),
                   actions_.EventsAfter("nope", 0).error(), actions_.Done("nope").error()}) {
    // All four lookups report the same kNotFound error for an unknown ID.
    EXPECT_EQ(err.message, "compose action not found");
    EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  }
  EXPECT_EQ(actions_.Start(ctx_, "  ", Action::kUp).error().message, "compose project name is required");
  EXPECT_EQ(actions_.Start(ctx_, "ghost", Action::kUp).error().message,
            "open " + tmp_.path() + "/compose/ghost/compose.yaml: no such file or directory");
  // A name with path parts is refused before any file is opened.
  EXPECT_EQ(actions_.Start(ctx_, "../web", Action::kUp).error().message, "invalid compose project name");

  // A compose file or .env that is a link is never handed to the tool.
  std::filesystem::path env = tmp_.path() + "/compose/web/.env";
  std::filesystem::remove(env);
  // With .env replaced by a link, Start is refused, and the runner is never called.
  std::filesystem::create_symlink("/etc/passwd", env);
  auto linked = actions_.Start(ctx_, "web", Action::kUp);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "compose project web: .env is a symbolic link, which is not followed");
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST(BuildTaskTest, StatusCarriesNoAction) {
  TaskStatus s;
  s.ID = "web-1";
  s.ProjectName = "web";
  s.Status = "running";
  auto json = boost::json::value_from(s).as_object();
  EXPECT_FALSE(json.contains("action"));
  // While running, neither finishedAt nor error is written.
  EXPECT_EQ(json.size(), 5u);  // id, projectName, status, startedAt, eventCount
}

}  // namespace
}  // namespace bk::compose
