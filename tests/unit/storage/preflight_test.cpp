// The preflight of a migration target on real temp directories; the size
// probes are replaced where a case needs exact numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "services/storage/paths.h"
#include "services/storage/preflight.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using ::testing::ElementsAre;
using testing::kGiB;
using testing::fs::create_directories;
using testing::WriteText;


using Issues = std::vector<std::string>;

// Fixture giving each test its own temp directory, with a non-empty data-root at docker, a data
// dir at bk, an empty directory, a non-empty directory and a plain file; root() and manager()
// return the paths of the first two.
class PreflightTest : public ::testing::Test {
 protected:
  // Each entry serves a case: "empty" is the target that passes, "full" holds a file so it reports
  // not empty, and "plain-file" is used both as a file target and as a file parent. docker and bk
  // hold files, so targets equal to or containing them also report not empty.
  void SetUp() override {
    WriteText(dir_ / "docker/image/db", "layers");
    create_directories(dir_ / "bk/state");
    create_directories(dir_ / "empty");
    WriteText(dir_ / "full/file", "x");
    WriteText(dir_ / "plain-file", "x");
  }
  std::string root() const { return dir_ / "docker"; }
  std::string manager() const { return dir_ / "bk"; }

  // Probes whose sizes are given; the write probe is the real one.
  static Probes sized(uint64_t source, uint64_t available) {
    // Starting from the fixture probes keeps CanWrite and the other probes real; only the two size
    // probes are swapped.
    Probes p = testing::FixtureProbes();
    // DirSize ignores both the path and the context, so every directory reports the same size.
    p.DirSize = [source](const std::string&, const ContextPtr&) { return source; };
    p.AvailableBytes = [available](const std::string&) { return available; };
    return p;
  }

  testing::TempDir dir_;
};

// Each case checks the full result: the issue list, the Ready/Exists/Empty flags and the cleaned
// target.
TEST_F(PreflightTest, Cases) {
  struct Case {
    std::string name, target, data_root, data_dir;
    Issues issues;
    bool ready = false, exists = false, empty = true;
    // Left empty, the expected target is the trimmed input; otherwise it names the cleaned form.
    // For example, " d//new/ " becomes d + "/new".
    std::string want_target = "";
  };
  // d is the temp directory itself, so a target of d contains both the data-root and the data dir.
  const std::string r = root(), m = manager(), d = dir_.path();
  // Issues accumulate rather than stop at the first one: the overlap cases also report "not
  // empty". Passing "" for the data dir or the data-root isolates one conflict per case, and a
  // data-root that is missing on disk raises no issue.
  const Case cases[] = {
      {"empty target", "  ", r, m, {"target path is required"}, false, false, true, ""},
      {"relative target", "docker/data", r, m, {"target path must be absolute"}, false, false, true, "docker/data"},
      {"empty writable directory", d + "/empty", r, m, {}, true, true, true},
      {"missing target, parent writable", d + "/new", r, m, {}, true, false, true},
      {"trailing slash cleaned", " " + d + "//new/ ", r, m, {}, true, false, true, d + "/new"},
      {"missing parent", d + "/none/new", r, m, {"target parent does not exist"}},
      {"parent is a file", d + "/plain-file/new", r, m, {"target parent is not a directory"}},
      {"target is a file", d + "/plain-file", r, m, {"target path is not a directory"}, false, true},
      {"target not empty", d + "/full", r, m, {"target directory is not empty"}, false, true, false},
      {"same as the data-root", r + "/", r, m,
       {"target path is already the current Docker data-root", "target directory is not empty"}, false, true,
       false, r},
      {"inside the data-root", r + "/new", r, m, {"target path overlaps the current Docker data-root"}},
      {"containing the data-root", d, r, "", {"target path overlaps the current Docker data-root",
                                             "target directory is not empty"}, false, true, false},
      {"inside the data dir", m + "/docker", r, m, {"target path conflicts with Berth Keeper data_dir"}},
      {"containing the data dir", d + "/bk/..", "", m,
       {"target path conflicts with Berth Keeper data_dir", "target directory is not empty"}, false, true, false,
       d},
      {"data-root missing on disk", d + "/new", d + "/gone", m, {}, true, false, true},
      {"no data-root, no data dir", d + "/empty", "", "", {}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Preflight(c.target, c.data_root, c.data_dir, testing::FixtureProbes());
    // Issues is optional. A passing target must leave it unset, not set to an empty vector, which
    // the next check enforces.
    EXPECT_EQ(p.Issues.value_or(Issues{}), c.issues);
    EXPECT_EQ(p.Issues.has_value(), !c.issues.empty());
    EXPECT_EQ(p.Ready, c.ready);
    EXPECT_EQ(p.Exists, c.exists);
    EXPECT_EQ(p.Empty, c.empty);
    // For "  ", TrimSpace gives "", so the expected target is the empty string.
    EXPECT_EQ(p.Target, c.want_target.empty() ? str::TrimSpace(c.target) : c.want_target);
    // None of these cases produces a warning.
    EXPECT_FALSE(p.Warnings.has_value());
  }
}

// An exact match sets only SameAsDataRoot, and a path below the data-root sets only
// ConflictsDataRoot, so the two flags never both hold here.
TEST_F(PreflightTest, FlagsOfEachConflict) {
  auto same = Preflight(root(), root(), manager(), testing::FixtureProbes());
  EXPECT_TRUE(same.SameAsDataRoot);
  EXPECT_FALSE(same.ConflictsDataRoot);
  auto inside = Preflight(root() + "/x", root(), manager(), testing::FixtureProbes());
  EXPECT_FALSE(inside.SameAsDataRoot);
  EXPECT_TRUE(inside.ConflictsDataRoot);
  EXPECT_TRUE(Preflight(manager() + "/x", root(), manager(), testing::FixtureProbes()).ConflictsManager);
  EXPECT_FALSE(Preflight(dir_ / "empty", root(), manager(), testing::FixtureProbes()).ConflictsManager);
}

// Probes built in place with zero sizes and a write probe that always agrees. Members not listed
// keep their defaults.
TEST_F(PreflightTest, ProtectedSystemPaths) {
  // Nothing is written to the host's /var: the write probe is a stand-in.
  Probes probes{[](const std::string&, const ContextPtr&) { return uint64_t{0}; }, [](const std::string&) { return uint64_t{0}; },
                [](const std::string&) { return true; }};
  // /var itself is refused as dangerous, and that issue comes first.
  auto p = Preflight("/var", root(), manager(), probes);
  EXPECT_TRUE(p.DangerousTarget);
  EXPECT_FALSE(p.Ready);
  EXPECT_EQ(p.Issues->front(), "target path is a protected system path");
  // A path below /var is not marked dangerous by this check; it fails only because its parent is
  // missing.
  auto below = Preflight("/var/lib/docker-new-bk-test/x", root(), manager(), probes);
  EXPECT_FALSE(below.DangerousTarget);
  EXPECT_THAT(*below.Issues, ElementsAre("target parent does not exist"));
}

// Links are resolved before the overlap checks: alias points at root/volumes, so alias/new lies
// inside the data-root.
TEST_F(PreflightTest, LinksToTheDataRootAreSeenThrough) {
  create_directories(root() + "/volumes");
  testing::fs::create_directory_symlink(root() + "/volumes", dir_ / "alias");
  auto p = Preflight(dir_ / "alias/new", root(), manager(), testing::FixtureProbes());
  EXPECT_TRUE(p.ConflictsDataRoot);
  EXPECT_FALSE(p.Ready);
  // A link to the data-root itself counts as the same path, not only as an overlap.
  testing::fs::create_directory_symlink(root(), dir_ / "same");
  EXPECT_TRUE(Preflight(dir_ / "same", root(), manager(), testing::FixtureProbes()).SameAsDataRoot);
}

// Free space must strictly exceed the source size: 10 GiB against 10 GiB fails, while 10 GiB + 1
// passes. An available size of 0 is read as unknown and passes.
TEST_F(PreflightTest, SpaceBoundary) {
  struct Case {
    uint64_t source, available;
    bool enough;
  } cases[] = {
      {10 * kGiB, 10 * kGiB, false},
      {10 * kGiB, 10 * kGiB + 1, true},
      {10 * kGiB, 0, true},  // an unknown size never blocks
      {0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " of " + std::to_string(c.available));
    // The same rule applies to an existing empty target and to a missing target, whose space is
    // measured through its parent.
    for (const std::string target : {dir_ / "empty", dir_ / "new"}) {
      auto p = Preflight(target, root(), manager(), sized(c.source, c.available));
      EXPECT_EQ(p.SourceBytes, c.source);
      EXPECT_EQ(p.AvailableBytes, c.available);
      EXPECT_EQ(p.EnoughSpace, c.enough);
      EXPECT_EQ(p.Ready, c.enough);
      if (!c.enough) EXPECT_THAT(*p.Issues, ElementsAre("target filesystem does not have enough free space"));
    }
  }
}

TEST_F(PreflightTest, NotWritable) {
  // Sizes of 0 and 0 keep the space check from adding an issue, so only the write issue remains.
  Probes probes = sized(0, 0);
  std::vector<std::string> asked;
  probes.CanWrite = [&](const std::string& d) {
    asked.push_back(d);
    return false;
  };
  EXPECT_THAT(*Preflight(dir_ / "empty", root(), manager(), probes).Issues,
              ElementsAre("target directory is not writable"));
  EXPECT_THAT(*Preflight(dir_ / "new", root(), manager(), probes).Issues,
              ElementsAre("target parent is not writable"));
  // The write probe is asked about an existing target itself, but about the parent (dir_) of a
  // missing one.
  EXPECT_THAT(asked, ElementsAre(dir_ / "empty", dir_.path()));
}

// Pins the JSON names and field order. Absent issues and warnings serialize as null, not as empty
// arrays.
TEST_F(PreflightTest, JSONOfAReadyTarget) {
  auto p = Preflight(dir_ / "empty", root(), manager(), sized(6, 1000));
  EXPECT_EQ(json::Marshal(boost::json::value_from(p)),
            R"({"target":")" + dir_ / "empty" +
                R"(","exists":true,"writable":true,"empty":true,"sameAsDataRoot":false,"conflictsDataRoot":false,)"
                R"("conflictsManager":false,"dangerousTarget":false,"sourceBytes":6,"availableBytes":1000,)"
                R"("enoughSpace":true,"ready":true,"issues":null,"warnings":null})");
}

TEST(ProbesTest, CanWriteLeavesNothingBehind) {
  testing::TempDir dir;
  // canWrite must remove whatever it creates, so the directory stays empty.
  EXPECT_TRUE(internal::canWrite(dir.path()));
  EXPECT_TRUE(testing::fs::is_empty(dir.path()));
  EXPECT_FALSE(internal::canWrite(dir / "missing"));
}

// Only regular-file bytes are summed, giving 100 + 4096 = 4196. The empty file and the fifo add 0,
// and neither link is followed, so outside/big (65536 bytes) is not counted.
TEST(ProbesTest, DirSizeCountsDataOnly) {
  testing::TempDir dir;
  WriteText(dir / "tree/a", std::string(100, 'a'));
  WriteText(dir / "tree/sub/deeper/b", std::string(4096, 'b'));
  WriteText(dir / "tree/empty-file", "");
  WriteText(dir / "outside/big", std::string(1 << 16, 'x'));
  testing::fs::create_symlink(dir / "outside/big", dir / "tree/link-to-big");
  testing::fs::create_directory_symlink(dir / "outside", dir / "tree/link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "tree/pipe").c_str(), 0644), 0);
  EXPECT_EQ(internal::dirSize(dir / "tree"), 100u + 4096u);
  // A missing directory yields 0, which the space check treats as unknown.
  EXPECT_EQ(internal::dirSize(dir / "missing"), 0u);

  // A deadline does not cut the size short; a client that went away does.
  auto expired = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(1));
  // Waiting ensures the deadline has passed before the size is taken.
  expired->Wait();
  EXPECT_EQ(internal::dirSize(dir / "tree", expired), 100u + 4096u);
  auto gone = Context::WithCancel(Context::Background());
  gone->Cancel();
  // A cancelled context yields 0 rather than a partial sum.
  EXPECT_EQ(internal::dirSize(dir / "tree", gone), 0u);
}

TEST(ProbesTest, AvailableBytes) {
  testing::TempDir dir;
  EXPECT_GT(internal::availableBytes(dir.path()), 0u);
  // A missing path reports 0, the value the space check treats as unknown.
  EXPECT_EQ(internal::availableBytes(dir / "missing"), 0u);
}

// Permission and ownership checks on the target or its parent. The explicit chmod calls fix the
// modes whatever the umask.
TEST_F(PreflightTest, TargetsAnotherUserOwnsOrCanWrite) {
  const std::string d = dir_.path();
  create_directories(d + "/open");
  ::chmod((d + "/open").c_str(), 0777);
  create_directories(d + "/shared");
  ::chmod((d + "/shared").c_str(), 01777);
  create_directories(d + "/group");
  ::chmod((d + "/group").c_str(), 0775);
  testing::fs::create_directory_symlink(d + "/empty", d + "/link");
  struct Case {
    std::string name, target;
    Issues issues;
  } cases[] = {
      {"writable by others", d + "/open", {"target directory is writable by other users"}},
      {"sticky and writable by all", d + "/shared", {"target directory is writable by other users"}},
      {"new in a directory all may write", d + "/open/new", {"target parent " + d + "/open is writable by other users"}},
      {"new in a sticky directory", d + "/shared/new", {}},
      {"new in a group-writable directory", d + "/group/new",
       {"target parent " + d + "/group is writable by other users"}},
      {"a link", d + "/link", {"target path is a symbolic link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Preflight(c.target, root(), manager(), testing::FixtureProbes());
    EXPECT_EQ(p.Issues.value_or(Issues{}), c.issues);
    EXPECT_EQ(p.Ready, c.issues.empty());
  }
  // Changing ownership needs root, so the remaining cases are skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  // An empty directory of uid 65534 inside a 1777 directory.
  create_directories(d + "/shared/nobody");
  ASSERT_EQ(::chown((d + "/shared/nobody").c_str(), 65534, 65534), 0);
  EXPECT_THAT(*Preflight(d + "/shared/nobody", root(), manager(), testing::FixtureProbes()).Issues,
              ElementsAre("target directory is owned by another user"));
  create_directories(d + "/theirs");
  ASSERT_EQ(::chown((d + "/theirs").c_str(), 65534, 65534), 0);
  EXPECT_THAT(*Preflight(d + "/theirs/new", root(), manager(), testing::FixtureProbes()).Issues,
              ElementsAre("target parent " + d + "/theirs is owned by another user"));
}

// Both memory filesystem names are refused. The probe is asked about an existing target itself and
// about a missing target's parent.
TEST_F(PreflightTest, FilesystemsHeldInMemory) {
  for (const std::string fs : {"tmpfs", "ramfs"}) {
    SCOPED_TRACE(fs);
    Probes probes = testing::FixtureProbes();
    std::vector<std::string> asked;
    probes.Filesystem = [&](const std::string& p) {
      asked.push_back(p);
      return fs;
    };
    for (const std::string target : {dir_ / "empty", dir_ / "new"}) {
      auto p = Preflight(target, root(), manager(), probes);
      EXPECT_THAT(*p.Issues, ElementsAre("target filesystem is " + fs + ", whose contents do not survive a reboot"));
      EXPECT_FALSE(p.Ready);
    }
    EXPECT_THAT(asked, ElementsAre(dir_ / "empty", dir_.path()));
  }
}

// Matches whole path components after cleaning: /tmpx and /etcetera pass, while //tmp/../etc/x
// cleans to /etc/x and is refused. An empty string means no issue.
TEST(SystemLocationTest, Cases) {
  const std::string temporary =
      "target path is in a temporary directory, which the Docker service may not see and which is emptied";
  const std::string runtime = "target path is in a runtime directory held in memory";
  const std::string system = "target path is inside a system directory";
  struct Case {
    std::string path, issue;
  } cases[] = {
      {"/tmp", temporary},          {"/tmp/docker", temporary},    {"/var/tmp/d", temporary},
      {"/dev/shm", runtime},        {"/dev/shm/docker", runtime},  {"/run", runtime},
      {"/run/docker", runtime},     {"/var/run/d", runtime},       {"/etc", system},
      {"/etc/docker", system},      {"/root", system},             {"/root/docker", system},
      {"/boot/d", system},          {"/proc/x", system},           {"/usr/local/d", system},
      {"/rom/x", system},           {"//tmp/../etc/x", system},    {"/mnt/sda1/docker", ""},
      {"/opt/docker", ""},          {"/var/lib/docker-new", ""},   {"/tmpx/d", ""},
      {"/etcetera", ""},            {"/srv/docker", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemLocation(c.path), c.issue) << c.path;
}

TEST_F(PreflightTest, SystemLocationsAreRefusedWithTheirOwnIssue) {
  // The real location probe, on paths that never reach the disk checks in
  // a way that matters: nothing is written anywhere.
  // The real locations, but for the fixture's own temp directory.
  Probes probes = testing::FixtureProbes();
  // Exempts the fixture's own directory, so its paths are never refused wherever the temp
  // directory lies.
  probes.SystemLocation = [this](const std::string& path) {
    return pathWithin(path, dir_.path()) ? std::string() : systemLocation(path);
  };
  auto p = Preflight("/dev/shm/bk-preflight-test", root(), manager(), probes);
  EXPECT_TRUE(p.DangerousTarget);
  EXPECT_FALSE(p.Ready);
  EXPECT_EQ(p.Issues->front(), "target path is in a runtime directory held in memory");
  // A link from a fixture into a system location is seen through.
  testing::fs::create_directory_symlink("/etc", dir_ / "etc-link");
  // The link's text lies within the fixture directory and would be exempt, so the issue shows the
  // location is judged on the resolved path under /etc.
  auto linked = Preflight(dir_ / "etc-link/docker", root(), manager(), probes);
  EXPECT_TRUE(linked.DangerousTarget);
  EXPECT_EQ(linked.Issues->front(), "target path is inside a system directory");
}

TEST(ProbesTest, FilesystemTypeOfMemoryFilesystems) {
  struct stat st{};
  // Skips when /dev/shm exists but is not tmpfs; when it is absent, the tmpfs check below is
  // simply not run.
  if (::stat("/dev/shm", &st) == 0 && internal::filesystemType("/dev/shm") != "tmpfs") {
    GTEST_SKIP() << "/dev/shm is not tmpfs here";
  }
  if (::stat("/dev/shm", &st) == 0) EXPECT_EQ(internal::filesystemType("/dev/shm"), "tmpfs");
  // The test expects an empty name for /proc.
  EXPECT_EQ(internal::filesystemType("/proc"), "");
}

}  // namespace
}  // namespace bk::storage
