/*
 * Tests BuildManager, which runs compose build for a project as a background task and streams its
 * output lines into a buffer kept for that task. Start trims the project name, checks the project
 * through the Runtime and Store, and returns a running BuildTaskStatus; the run itself goes
 * through the RecordingRunner's on_stream hook. Readers then use Snapshot, EventsAfter (the events
 * whose sequence is above a cursor), Done (a signal raised only after the final state is stored)
 * and Stop. The manager caps each task's buffer and the number of finished tasks it keeps, and it
 * never drops a running task.
 */
#include "services/compose/build.h"

#include <atomic>
#include <regex>
#include <thread>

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
using namespace std::chrono_literals;

class BuildManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_->Create(ctx_, "web", kTwoServices, "", "", {}));
  }

  // Waits (bounded) until the task has finished; its final status.
  BuildTaskStatus WaitDone(const std::string& id) {
    auto done = builds_.Done(id);
    EXPECT_TRUE(done);
    if (!done) return {};
    EXPECT_TRUE((*done)->WaitFor(10s)) << "task did not finish";
    // Read after the signal, the snapshot holds the final state, since that state is stored before
    // the signal is raised.
    return *builds_.Snapshot(id);
  }

  TempDir tmp_;
  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<Store> store_ = std::make_shared<Store>(tmp_.path());
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(store_, runner_);
  // Each member uses one declared above it, so the declaration order must be kept.
  BuildManager builds_{runtime_};
};

TEST_F(BuildManagerTest, KeepsTheNewest2000Lines) {
  runner_->on_stream = [](const Call&, const ContextPtr&, const LineCallback& cb) {
    // Emits 2500 lines that alternate between stdout and stderr, each with an empty timestamp.
    for (int i = 1; i <= 2500; ++i) cb(StreamEvent{"line " + std::to_string(i), i % 2 ? "stdout" : "stderr", ""});
    return Status{};
  };
  auto started = builds_.Start(ctx_, " web ");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->ProjectName, "web");
  // The ID is the project name, a dash and exactly 19 digits.
  EXPECT_TRUE(std::regex_match(started->ID, std::regex(R"(web-\d{19})"))) << started->ID;

  BuildTaskStatus final = WaitDone(started->ID);
  EXPECT_EQ(final.Status, "succeeded");
  EXPECT_EQ(final.Error, "");
  EXPECT_FALSE(final.FinishedAt.empty());
  // EventCount counts kept lines, not emitted ones: 2500 were emitted and 2000 kept.
  EXPECT_EQ(final.EventCount, 2000);

  auto all = builds_.EventsAfter(started->ID, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->events.size(), 2000u);
  EXPECT_TRUE(all->finished);
  // The oldest 500 lines are dropped, but the kept ones keep their sequence numbers, so the first
  // one kept is 501.
  EXPECT_EQ(all->events.front().Sequence, 501);
  EXPECT_EQ(all->events.front().Line, "line 501");
  EXPECT_EQ(all->events.back().Sequence, 2500);
  EXPECT_EQ(all->events.back().TaskID, started->ID);
  EXPECT_FALSE(all->events.back().Timestamp.empty());  // filled when the runner gave none

  auto tail = builds_.EventsAfter(started->ID, 2400);
  ASSERT_TRUE(tail);
  // A cursor of 2400 returns sequences 2401 through 2500, which is 100 events.
  ASSERT_EQ(tail->events.size(), 100u);
  EXPECT_EQ(tail->events.front().Sequence, 2401);
  // A negative cursor acts like 0, and a cursor at or past the last sequence gives nothing.
  EXPECT_EQ(builds_.EventsAfter(started->ID, -7)->events.size(), 2000u);
  EXPECT_TRUE(builds_.EventsAfter(started->ID, 2500)->events.empty());
  EXPECT_TRUE(builds_.EventsAfter(started->ID, 99999)->events.empty());

  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The build arguments end with plain progress output.
  EXPECT_EQ(std::vector<std::string>(calls[0].args.end() - 3, calls[0].args.end()),
            (std::vector<std::string>{"build", "--progress", "plain"}));
}

TEST_F(BuildManagerTest, StopCancelsTheBuild) {
  runner_->on_stream = [](const Call&, const ContextPtr& ctx, const LineCallback& cb) -> Status {
    cb(StreamEvent{"Step 1/2", "stdout", "t"});
    ctx->Wait();
    return Fail("signal: killed");
  };
  auto started = builds_.Start(ctx_, "web");
  ASSERT_TRUE(started);
  // Start returns before the run ends, so the status is still running.
  EXPECT_EQ(started->Status, "running");
  // Polls until the first line is recorded, so Stop hits the build while it is in flight.
  for (int i = 0; i < 1000 && builds_.Snapshot(started->ID)->EventCount == 0; ++i) std::this_thread::sleep_for(5ms);
  auto stopped = builds_.Stop(started->ID);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ID, started->ID);

  BuildTaskStatus final = WaitDone(started->ID);
  EXPECT_EQ(final.Status, "canceled");
  EXPECT_EQ(final.Error, "signal: killed");
  EXPECT_FALSE(final.FinishedAt.empty());
  // Only the line emitted before the runner blocked is counted.
  EXPECT_EQ(final.EventCount, 1);
  auto json = boost::json::value_from(final).as_object();
  EXPECT_EQ(json["status"], "canceled");
  EXPECT_TRUE(json.contains("finishedAt"));

  // Stopping a finished task changes nothing.
  auto again = builds_.Stop(started->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "canceled");
}

TEST_F(BuildManagerTest, FailedBuild) {
  runner_->on_stream = [](const Call&, const ContextPtr&, const LineCallback& cb) -> Status {
    cb(StreamEvent{"failed to solve", "stderr", "t"});
    return Fail("exit status 1");
  };
  auto started = builds_.Start(ctx_, "web");
  ASSERT_TRUE(started);
  BuildTaskStatus final = WaitDone(started->ID);
  EXPECT_EQ(final.Status, "failed");
  EXPECT_EQ(final.Error, "exit status 1");
  auto ev = builds_.EventsAfter(started->ID, 0);
  ASSERT_EQ(ev->events.size(), 1u);
  EXPECT_EQ(ev->events[0].Stream, "stderr");
}

TEST_F(BuildManagerTest, KeepsTheNewestFinishedTasksAndEveryRunningOne) {
  auto release = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  runner_->on_stream = [&](const Call&, const ContextPtr&, const LineCallback&) {
    // fetch_add returns the old value, which is 0 only on the first call, so only the first build
    // blocks.
    if (calls.fetch_add(1) == 0) release->Wait();  // the first build runs on
    return Status{};
  };
  auto running = builds_.Start(ctx_, "web");
  ASSERT_TRUE(running);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls.load(), 1);  // the first build is the one that runs on
  std::vector<std::string> ids;
  // Runs kKeptFinished + 5 builds to completion, one after another.
  for (size_t i = 0; i < BuildManager::kKeptFinished + 5; ++i) {
    auto s = builds_.Start(ctx_, "web");
    ASSERT_TRUE(s);
    WaitDone(s->ID);
    ids.push_back(s->ID);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // The five oldest finished builds are evicted, and the rest are kept.
    bool kept = i >= 5;
    EXPECT_EQ(static_cast<bool>(builds_.Snapshot(ids[i])), kept) << i;
  }
  // The running build survives although it is the oldest task of all.
  EXPECT_EQ(builds_.Snapshot(running->ID)->Status, "running");
  release->Cancel();
  EXPECT_EQ(WaitDone(running->ID).Status, "succeeded");
  // Once it finishes, it joins the finished set, which then holds kKeptFinished + 1 tasks, so the
  // oldest one kept, ids[5], is evicted.
  EXPECT_FALSE(builds_.Snapshot(ids[5]));  // the oldest kept one made room
}

TEST_F(BuildManagerTest, UnknownTasksAndProjects) {
  for (auto err : {builds_.Stop("nope").error(), builds_.Snapshot("nope").error(),
                   builds_.EventsAfter("nope", 0).error(), builds_.Done("nope").error()}) {
    EXPECT_EQ(err.message, "build task not found");
    EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  }
  EXPECT_EQ(builds_.Start(ctx_, "  ").error().message, "compose project name is required");
  auto missing = builds_.Start(ctx_, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + tmp_.path() + "/compose/ghost/compose.yaml: no such file or directory");
  // Refused starts never reach the runner.
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST_F(BuildManagerTest, ConcurrentStartsGetDifferentIds) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = builds_.Start(ctx_, "web");
      if (s) ids[i] = s->ID;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  // Duplicate IDs would collapse in the set, and an empty ID would mean a Start failed.
  EXPECT_EQ(unique.size(), ids.size());
  EXPECT_EQ(unique.count(""), 0u);
  // Every task is waited on, so none is still running when the fixture is torn down.
  for (const auto& id : ids) WaitDone(id);
}

TEST_F(BuildManagerTest, DoneSignalWakesAtOnceAndStaysRaised) {
  auto release = Context::WithCancel(Context::Background());
  runner_->on_stream = [release](const Call&, const ContextPtr&, const LineCallback&) {
    release->Wait();
    return Status{};
  };
  auto started = builds_.Start(ctx_, "web");
  ASSERT_TRUE(started);
  auto done = builds_.Done(started->ID);
  ASSERT_TRUE(done);
  // While the build runs, the signal is not raised and a timed wait returns false.
  EXPECT_FALSE((*done)->WaitFor(50ms));

  // A waiter also wakes when its own context ends.
  auto client = Context::WithCancel(Context::Background());
  std::thread([client] {
    std::this_thread::sleep_for(20ms);
    client->Cancel();
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  // Ending the caller's own context makes the wait return false long before the 10s limit.
  EXPECT_FALSE((*done)->WaitFor(10s, client));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  release->Cancel();
  EXPECT_TRUE((*done)->WaitFor(10s));
  EXPECT_EQ(builds_.Snapshot(started->ID)->Status, "succeeded");  // final state stored before the signal
  // Once raised, the signal stays raised, so even a zero-length wait succeeds.
  EXPECT_TRUE((*done)->WaitFor(0ms));
}

}  // namespace
}  // namespace bk::compose
