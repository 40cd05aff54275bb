// The migration manager with a recording adapter and the real copy on real
// temp directories: the claim, the four steps, restarts after failures, the
// state file and its restoration after a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "services/platform/noop.h"
#include "services/storage/migration.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using ::testing::ElementsAre;
using testing::FakeAdapter;
using testing::FixtureProbes;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

// After a restore, this is both the status error and the message of the step marked failed.
constexpr const char* kInterrupted = "storage migration was interrupted before completion";

// Reduces the steps to "name=status" strings so the four can be compared in order in one
// expectation.
std::vector<std::string> StepStates(const MigrationStatus& s) {
  std::vector<std::string> out;
  for (const auto& step : s.Steps) out.push_back(step.Name + "=" + step.Status);
  return out;
}

// The source tree holds a 5000-byte file, a 2-byte config.json and a symlink. That gives 5002
// bytes and three non-directory entries. The symlink points outside the tree to show it is copied
// as a link and not followed.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(root() + "/image/overlay2/layer/file", std::string(5000, 'x'));
    WriteText(root() + "/containers/c1/config.json", "{}");
    testing::fs::create_symlink("/var/run/outside", root() + "/containers/c1/link");
    // Only the target's parent exists, so Start must create the target itself. The data dir is not
    // created here.
    testing::fs::create_directories(dir_ / "disk");
    // Spaces and a trailing slash around the data-root check that Start cleans it; the Source
    // reported later equals root().
    adapter_->settings.DataRoot = " " + root() + "/ ";
  }
  std::string root() const { return dir_ / "docker"; }
  std::string target() const { return dir_ / "disk/docker"; }
  std::string dataDir() const { return dir_ / "bk"; }
  std::string statePath() const { return dataDir() + "/state/storage-migration.json"; }

  testing::TempDir dir_;
  // The adapter records service and settings calls so each test can assert which ones happened and
  // in what order. Its hooks let a test act inside a call.
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
};

// Without a state file, the manager starts idle and unsupported with four pending steps. The JSON
// leaves out source, target, times and progress while they are empty.
TEST_F(MigrationTest, FreshManagerIsIdle) {
  MigrationManager m(adapter_, dataDir(), FixtureProbes());
  auto s = m.Status();
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Supported);
  EXPECT_EQ(s.Status, "idle");
  EXPECT_THAT(StepStates(s), ElementsAre("stop_service=pending", "copy_data=pending", "write_settings=pending",
                                         "start_service=pending"));
  EXPECT_EQ(json::Marshal(boost::json::value_from(s)),
            R"({"running":false,"supported":false,"status":"idle","steps":[{"name":"stop_service","status":)"
            R"("pending"},{"name":"copy_data","status":"pending"},{"name":"write_settings","status":"pending"},)"
            R"({"name":"start_service","status":"pending"}]})");
  EXPECT_EQ(m.statusPath(), statePath());
  // Constructing the manager writes nothing; the state directory appears only when a status is
  // saved.
  EXPECT_FALSE(testing::fs::exists(dataDir()));
}

// Each case gets a fresh adapter. A refusal leaves the status idle, records no adapter call and
// writes no state file. The empty data-root case passes no confirmation yet gets the data-root
// message, so settings are read and checked before the confirmation. The data-dir case joins two
// preflight issues with "; " because the data dir does not exist yet.
TEST_F(MigrationTest, StartRefusals) {
  WriteText(dir_ / "full/x", "x");
  struct Case {
    std::string name;
    std::function<void(FakeAdapter&)> setup;
    std::string target;
    bool confirm;
    std::string want;
    bool unsupported = false;
  } cases[] = {
      {"no confirmation", [](FakeAdapter&) {}, target(), false, "storage migration requires explicit confirmation"},
      {"settings unreadable", [](FakeAdapter& a) { a.fail_settings = Error("uci: boom"); }, target(), true,
       "uci: boom"},
      {"settings unsupported", [](FakeAdapter& a) { a.settings.Supported = false; }, target(), true,
       "operation is not supported by this platform adapter", true},
      {"empty data-root", [](FakeAdapter& a) { a.settings.DataRoot = "  "; }, target(), false,
       "current Docker data-root is empty; configure Docker storage before migration"},
      {"target not empty", [](FakeAdapter&) {}, dir_ / "full", true,
       "storage target preflight failed: target directory is not empty"},
      {"two issues", [](FakeAdapter&) {}, root() + "/sub", true,
       "storage target preflight failed: target path overlaps the current Docker data-root"},
      {"relative target", [](FakeAdapter&) {}, "disk/docker", true,
       "storage target preflight failed: target path must be absolute"},
      {"inside the data dir", [](FakeAdapter&) {}, dataDir() + "/docker", true,
       "storage target preflight failed: target path conflicts with Berth Keeper data_dir; "
       "target parent does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = std::make_shared<FakeAdapter>();
    adapter->settings.DataRoot = root();
    c.setup(*adapter);
    MigrationManager m(adapter, dataDir(), FixtureProbes());
    auto got = m.Start(Context::Background(), c.target, c.confirm);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    // Only the case where the settings report themselves unsupported carries the unsupported error
    // kind.
    EXPECT_EQ(got.error().Is(ErrorKind::kUnsupported), c.unsupported);
    EXPECT_EQ(m.Status().Status, "idle");
    EXPECT_FALSE(m.Status().Supported);
    EXPECT_THAT(adapter->Calls(), ElementsAre());
    EXPECT_FALSE(testing::fs::exists(statePath()));
  }
}

// The no-op platform adapter makes Start fail with an error that IsUnsupported recognises.
TEST_F(MigrationTest, NoopAdapterIsUnsupported) {
  MigrationManager m(std::make_shared<platform::Noop>(), dataDir());
  auto got = m.Start(Context::Background(), target(), true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::IsUnsupported(got.error()));
  EXPECT_EQ(got.error().message, "operation is not supported by this platform adapter");
}

// Start returns at once with the run marked running, the cleaned source and target, and the
// planned 5002 bytes. Wait blocks until the background run ends. The adapter sees stop, then the
// settings with the new data-root and autostart, then start. The source is copied, not moved, so
// its files are still there afterwards.
TEST_F(MigrationTest, SucceedsAndKeepsTheOldDataRoot) {
  MigrationManager m(adapter_, dataDir(), FixtureProbes());
  auto started = m.Start(Context::Background(), target() + "/", true);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->Running);
  EXPECT_TRUE(started->Supported);
  EXPECT_EQ(started->Source, root());
  EXPECT_EQ(started->Target, target());
  EXPECT_FALSE(started->StartedAt.empty());
  ASSERT_TRUE(started->Progress);
  EXPECT_EQ(started->Progress->TotalBytes, 5002u);
  m.Wait();

  auto s = m.Status();
  EXPECT_EQ(s.Status, "succeeded");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.FinishedAt.empty());
  EXPECT_THAT(StepStates(s), ElementsAre("stop_service=succeeded", "copy_data=succeeded",
                                         "write_settings=succeeded", "start_service=succeeded"));
  EXPECT_EQ(s.Progress->CopiedBytes, 5002u);
  EXPECT_EQ(s.Progress->CopiedFiles, 3u);
  EXPECT_THAT(adapter_->Calls(), ElementsAre("stop", "settings " + target() + " autostart=1", "start"));
  EXPECT_EQ(ReadText(target() + "/image/overlay2/layer/file"), std::string(5000, 'x'));
  EXPECT_EQ(testing::fs::read_symlink(target() + "/containers/c1/link"), "/var/run/outside");
  EXPECT_EQ(ReadText(root() + "/image/overlay2/layer/file"), std::string(5000, 'x'));
  EXPECT_EQ(ReadText(root() + "/containers/c1/config.json"), "{}");

  // The state file holds the final status, indented, without a line feed at the end.
  std::string saved = ReadText(statePath());
  // The state file is written with MarshalIndent and its final flag false, so it has no trailing
  // line feed.
  EXPECT_EQ(saved, json::MarshalIndent(boost::json::value_from(s), false));
  EXPECT_NE(saved.back(), '\n');
  // The state file is readable by its owner only, while the directory made for it is 0755.
  EXPECT_EQ(ModeOf(statePath()), 0600u);
  EXPECT_EQ(ModeOf(dataDir() + "/state"), 0755u);
  auto doc = json::Parse(saved);
  std::vector<std::string> keys;
  for (const auto& kv : doc->as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("running", "supported", "status", "source", "target", "startedAt", "finishedAt",
                                "steps", "progress"));
}

// A FIFO in the source makes the copy call mknod on the target. The first case puts a regular file
// at that path during the stop, so mknod fails with "file exists". The service is then started
// again, but no settings are written. When stop itself fails, nothing else runs, start included.
TEST_F(MigrationTest, FailedStepsAndServiceRestart) {
  ASSERT_EQ(::mkfifo((root() + "/image/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(FakeAdapter&)> setup;
    std::vector<std::string> steps, calls;
    std::string error;
  } cases[] = {
      {"a file in the way of the copy (made once the service stopped)",
       [this](FakeAdapter& a) { a.in_stop = [this] { WriteText(target() + "/image/pipe", "in the way"); }; },
       {"stop_service=succeeded", "copy_data=failed", "write_settings=pending", "start_service=pending"},
       {"stop", "start"}, "mknod " + target() + "/image/pipe: file exists"},
      {"stop fails", [](FakeAdapter& a) { a.fail_stop = Error("exit status 1"); },
       {"stop_service=failed", "copy_data=pending", "write_settings=pending", "start_service=pending"},
       {"stop"}, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case copied so each run begins with no target; the error_code form
    // ignores a missing path.
    testing::fs::remove_all(target(), ec);
    auto adapter = std::make_shared<FakeAdapter>();
    adapter->settings.DataRoot = root();
    c.setup(*adapter);
    MigrationManager m(adapter, dataDir(), FixtureProbes());
    ASSERT_TRUE(m.Start(Context::Background(), target(), true));
    m.Wait();
    auto s = m.Status();
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, c.error);
    EXPECT_THAT(StepStates(s), ::testing::ElementsAreArray(c.steps));
    // Only the failed step carries the error as its message; the others stay empty.
    for (const auto& step : s.Steps) EXPECT_EQ(step.Message, step.Status == "failed" ? c.error : "");
    EXPECT_EQ(adapter->Calls(), c.calls);
    EXPECT_TRUE(testing::fs::exists(root() + "/image/pipe"));
  }
}

// With AutoStart false, the settings are written with autostart=0. Start is still attempted after
// a settings write fails, and a failing start marks the last step failed with its error.
TEST_F(MigrationTest, SettingsAndStartFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeAdapter&)> setup;
    std::string failed_step;
    std::vector<std::string> calls;
  } cases[] = {
      {"settings not written", [](FakeAdapter& a) { a.fail_set_settings = Error("uci commit failed"); },
       "write_settings", {"stop", "settings " + target() + " autostart=0", "start"}},
      {"service does not start", [](FakeAdapter& a) { a.fail_start = Error("uci commit failed"); },
       "start_service", {"stop", "settings " + target() + " autostart=0", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    testing::fs::remove_all(target(), ec);
    auto adapter = std::make_shared<FakeAdapter>();
    adapter->settings.DataRoot = root();
    adapter->settings.AutoStart = false;
    c.setup(*adapter);
    MigrationManager m(adapter, dataDir(), FixtureProbes());
    ASSERT_TRUE(m.Start(Context::Background(), target(), true));
    m.Wait();
    auto s = m.Status();
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, "uci commit failed");
    for (const auto& step : s.Steps) {
      if (step.Name == c.failed_step) {
        EXPECT_EQ(step.Status, "failed");
      }
    }
    EXPECT_EQ(adapter->Calls(), c.calls);
  }
}

// Two gates hold the first Start inside its settings read, where it has already claimed the
// manager.
TEST_F(MigrationTest, OneMigrationAtATime) {
  // A first Start held inside its adapter call has claimed the manager.
  testing::Gate entered, release;
  adapter_->in_get_settings = [&] {
    entered.Open();
    release.Wait();
  };
  MigrationManager m(adapter_, dataDir(), FixtureProbes());
  auto first = std::async(std::launch::async, [&] { return m.Start(Context::Background(), target(), false); });
  entered.Wait();
  // Cleared so that no later call waits on a gate that is never reopened.
  adapter_->in_get_settings = nullptr;
  // Refused while the first Start holds the claim, although that Start will itself be refused
  // later.
  auto second = m.Start(Context::Background(), target(), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "storage migration is already running");
  release.Open();
  // The first claim ends in a refusal and is released.
  EXPECT_EQ(first.get().error().message, "storage migration requires explicit confirmation");

  // While a migration runs, a Start is refused and the status says so.
  testing::Gate stopping, resume;
  // Holds the background run inside the service stop, so the status can be read while stop_service
  // is running.
  adapter_->in_stop = [&] {
    stopping.Open();
    resume.Wait();
  };
  // This Start succeeds, which shows the refused first claim was released.
  ASSERT_TRUE(m.Start(Context::Background(), target(), true));
  stopping.Wait();
  auto during = m.Start(Context::Background(), dir_ / "other", true);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message, "storage migration is already running");
  EXPECT_TRUE(m.Status().Running);
  EXPECT_THAT(StepStates(m.Status()), ElementsAre("stop_service=running", "copy_data=pending",
                                                  "write_settings=pending", "start_service=pending"));
  resume.Open();
  m.Wait();
  EXPECT_EQ(m.Status().Status, "succeeded");
}

// With an empty data dir, there is no status path, and nothing is saved, neither under the usual
// directory nor as a relative "state" in the working directory.
TEST_F(MigrationTest, WithoutDataDirNothingIsSaved) {
  MigrationManager m(adapter_, "", FixtureProbes());
  EXPECT_EQ(m.statusPath(), "");
  ASSERT_TRUE(m.Start(Context::Background(), target(), true));
  m.Wait();
  EXPECT_EQ(m.Status().Status, "succeeded");
  EXPECT_FALSE(testing::fs::exists(dir_ / "bk"));
  EXPECT_FALSE(testing::fs::exists("state"));
}

// A saved run that was still running is restored as interrupted, with a finish time set. The step
// that was running becomes failed with the interrupted message, and the recovery advice follows
// which step that was. With no steps saved, the four default pending steps are used with generic
// advice. Duplicate step names are both kept, and the later entry decides the advice. A finished
// run loads as saved, with no finish time added. Every restored status reports supported.
TEST_F(MigrationTest, RestoreAfterACrash) {
  // Builds the four-step JSON array with the given statuses in the manager's order.
  auto steps = [](std::string stop, std::string copy, std::string settings, std::string start) {
    return R"([{"name":"stop_service","status":")" + stop + R"("},{"name":"copy_data","status":")" + copy +
           R"("},{"name":"write_settings","status":")" + settings + R"("},{"name":"start_service","status":")" +
           start + R"("}])";
  };
  struct Case {
    std::string name, saved, status, error, action;
    std::vector<std::string> steps;
  } cases[] = {
      {"mid-copy",
       R"({"running":true,"supported":true,"status":"running","source":"/opt/docker","steps":)" +
           steps("succeeded", "running", "pending", "pending") + "}",
       "interrupted", kInterrupted,
       "Data copy may be incomplete. Keep the source data-root intact, inspect the target, and rerun migration "
       "only after cleanup or choosing a new empty target.",
       {"stop_service=succeeded", "copy_data=failed", "write_settings=pending", "start_service=pending"}},
      {"while starting the service",
       R"({"running":true,"status":"running","steps":)" + steps("succeeded", "succeeded", "succeeded", "running") +
           "}",
       "interrupted", kInterrupted,
       "Docker data-root settings may already point to the target. Verify Docker settings and start the Docker "
       "service manually.",
       {"stop_service=succeeded", "copy_data=succeeded", "write_settings=succeeded", "start_service=failed"}},
      {"while writing settings",
       R"({"running":true,"steps":)" + steps("succeeded", "succeeded", "running", "pending") + "}",
       "interrupted", kInterrupted,
       "Data copy appears complete but Docker settings were not updated. Verify target contents before "
       "restarting migration.",
       {"stop_service=succeeded", "copy_data=succeeded", "write_settings=failed", "start_service=pending"}},
      {"after the stop",
       R"({"running":true,"steps":)" + steps("succeeded", "pending", "pending", "pending") + "}",
       "interrupted", kInterrupted,
       "Docker may have been stopped before migration continued. Verify Docker service state and restart it if "
       "needed.",
       {"stop_service=succeeded", "copy_data=pending", "write_settings=pending", "start_service=pending"}},
      {"without steps", R"({"running":true})", "interrupted", kInterrupted,
       "Review Docker service state, source data-root, and target directory before retrying migration.",
       {"stop_service=pending", "copy_data=pending", "write_settings=pending", "start_service=pending"}},
      {"a later entry of a name counts",
       R"({"running":true,"steps":[{"name":"copy_data","status":"running"},{"name":"copy_data","status":"succeeded"}]})",
       "interrupted", kInterrupted,
       "Data copy appears complete but Docker settings were not updated. Verify target contents before "
       "restarting migration.",
       {"copy_data=failed", "copy_data=succeeded"}},
      {"finished migration", R"({"running":false,"status":"succeeded","steps":)" +
                                 steps("succeeded", "succeeded", "succeeded", "succeeded") + "}",
       "succeeded", "", "",
       {"stop_service=succeeded", "copy_data=succeeded", "write_settings=succeeded", "start_service=succeeded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(statePath(), c.saved);
    MigrationManager m(adapter_, dataDir(), FixtureProbes());
    auto s = m.Status();
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Supported);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.RecoveryAction, c.action);
    EXPECT_EQ(s.FinishedAt.empty(), c.status != "interrupted");
    EXPECT_EQ(StepStates(s), c.steps);
    for (const auto& step : s.Steps) {
      EXPECT_EQ(step.Message, step.Status == "failed" ? kInterrupted : "");
    }
    // The restored status is saved again, and nothing touched the service.
    EXPECT_EQ(ReadText(statePath()), json::MarshalIndent(boost::json::value_from(s), false));
    // Restoring only rewrites the state file; the service is neither stopped nor started.
    EXPECT_THAT(adapter_->Calls(), ElementsAre());
  }
}

// Each damaged file is one the manager cannot use: invalid JSON, a string for a boolean, steps
// that are not an array, a top-level array or an empty file. The manager stays idle and leaves the
// file untouched, and the next successful run overwrites it.
TEST_F(MigrationTest, DamagedStateFileLeavesIdleUntilTheNextStart) {
  for (const std::string damaged : {"{not json", R"({"running":"yes"})", R"({"steps":{}})", "[1,2]", ""}) {
    SCOPED_TRACE(damaged);
    WriteText(statePath(), damaged);
    MigrationManager m(adapter_, dataDir(), FixtureProbes());
    EXPECT_EQ(m.Status().Status, "idle");
    EXPECT_FALSE(m.Status().Supported);
    EXPECT_EQ(ReadText(statePath()), damaged);
  }
  MigrationManager m(adapter_, dataDir(), FixtureProbes());
  ASSERT_TRUE(m.Start(Context::Background(), target(), true));
  m.Wait();
  auto saved = json::Parse(ReadText(statePath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->as_object()["status"], "succeeded");
}

// Start creates and opens the target before the service stops. During the stop, that directory is
// renamed and a link to another directory put in its place. The copy writes through the descriptor
// already opened, so the data lands in "moved" and nothing goes through the link. A later check
// finds that the path no longer names the opened directory, so the run fails before the settings
// step. The service is still started again.
TEST_F(MigrationTest, ATargetSwappedForALinkWhileTheServiceStopsGetsNothing) {
  // The service stop is the window: the target made by Start is moved
  // away and a link to another directory put in its place.
  testing::fs::create_directories(dir_ / "elsewhere");
  adapter_->in_stop = [this] {
    testing::fs::rename(target(), dir_ / "moved");
    testing::fs::create_directory_symlink(dir_ / "elsewhere", target());
  };
  MigrationManager m(adapter_, dataDir(), FixtureProbes());
  ASSERT_TRUE(m.Start(Context::Background(), target(), true));
  m.Wait();
  auto s = m.Status();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Error, "storage target " + target() + " was replaced during the migration");
  EXPECT_TRUE(testing::fs::is_empty(dir_ / "elsewhere"));
  // The copy went into the directory that was opened; daemon.json was never written.
  EXPECT_EQ(ReadText(dir_ / "moved/image/overlay2/layer/file"), std::string(5000, 'x'));
  EXPECT_THAT(adapter_->Calls(), ElementsAre("stop", "start"));
}

TEST_F(MigrationTest, OpenTarget) {
  const std::string d = dir_.path();
  testing::fs::create_directories(d + "/empty");
  testing::fs::create_directories(d + "/open");
  ::chmod((d + "/open").c_str(), 0777);
  WriteText(d + "/full/x", "x");
  testing::fs::create_directory_symlink(d + "/empty", d + "/link");
  struct Case {
    std::string name, target, error;
  } cases[] = {
      {"missing leaf is made", d + "/new", ""},
      {"empty directory", d + "/empty", ""},
      {"link", d + "/link", "open " + d + "/link: not a directory"},
      {"writable by others", d + "/open", "storage target " + d + "/open is writable by other users"},
      {"not empty", d + "/full", "storage target " + d + "/full is not empty"},
      {"missing parent", d + "/none/new", "open " + d + "/none: no such file or directory"},
  };
  // Each accepted target is checked with sameTarget against the descriptor that openTarget
  // returned. A missing leaf is created, but a missing parent is not. A link, a directory writable
  // by others and a non-empty directory are refused, with their messages fixed here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = internal::openTarget(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().message;
      EXPECT_TRUE(internal::sameTarget(c.target, fd->get()));
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message, c.error);
    }
  }
  // Ownership can only be given away as root. A directory owned by uid 65534 is then refused
  // because another user owns it.
  if (::geteuid() == 0) {
    testing::fs::create_directories(d + "/nobody");
    ASSERT_EQ(::chown((d + "/nobody").c_str(), 65534, 65534), 0);
    auto fd = internal::openTarget(d + "/nobody");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "storage target " + d + "/nobody is owned by another user");
  }
}

}  // namespace
}  // namespace bk::storage
