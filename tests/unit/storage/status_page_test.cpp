// The storage overview: without and with a target, the merge of the
// adapter's own target check (the real OpenWrt adapter on a made-up mount
// table), and degraded answers when the adapter fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "services/platform/mounts.h"
#include "services/platform/openwrt.h"
#include "services/storage/status_page.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using ::testing::ElementsAre;
using testing::kGiB;
using testing::FakeAdapter;

// The page's message when no target is given or the given target passes its preflight.
constexpr const char* kGeneral =
    "Docker data-root migration requires a passing target preflight and an adapter that supports Docker settings.";
// The page's message once a target's preflight is not ready; it replaces kGeneral.
constexpr const char* kNotReady = "Storage target preflight failed; migration is not ready.";

class StatusPageTest : public ::testing::Test {
 protected:
  // Gives the data-root a file so there is something to move, and creates "disk" so that the
  // targets "disk/docker" are missing directories inside an existing parent. The fake's settings
  // then point at that data-root.
  void SetUp() override {
    testing::WriteText(root() + "/image/db", "abc");
    testing::fs::create_directories(dir_ / "disk");
    adapter_->settings.DataRoot = root();
  }
  std::string root() const { return dir_ / "docker"; }
  // Each call builds a fresh page with the same fake adapter and manager, so the adapter's
  // recorded calls add up across calls within one test.
  Result<StoragePage> page(const std::string& target) {
    return BuildStoragePage(Context::Background(), *adapter_, manager_, dir_ / "bk", target);
  }

  testing::TempDir dir_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  // Declared after dir_ and adapter_, so member initialization order hands it an existing adapter
  // and directory.
  MigrationManager manager_{adapter_, dir_ / "bk", testing::FixtureProbes()};
};

// An empty target and an all-blank target are both treated as no target at all.
TEST_F(StatusPageTest, WithoutTarget) {
  for (const std::string target : {"", "   "}) {
    auto p = page(target);
    ASSERT_TRUE(p);
    auto o = boost::json::value_from(*p).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // The serialized object must carry exactly these keys in this order, so a field added or
    // reordered in StoragePage shows up here.
    EXPECT_THAT(keys, ElementsAre("dataRoot", "managerDataDir", "dataDirConfigured", "migrationSupported",
                                  "migrationRunning", "migration", "diagnostics", "issues", "warnings",
                                  "recommendations", "message"));
    EXPECT_EQ(json::GetString(o, "dataRoot"), root());
    EXPECT_EQ(json::GetString(o, "managerDataDir"), dir_ / "bk");
    EXPECT_EQ(o["dataDirConfigured"], true);
    EXPECT_EQ(o["migrationSupported"], false);  // a fresh install
    EXPECT_EQ(json::GetString(o, "message"), kGeneral);
    // The fake reports candidates with Supported=false, which the page turns into this single
    // diagnostics warning.
    EXPECT_EQ(json::Marshal(o["warnings"]),
              R"(["Storage mount diagnostics are not supported by the current platform adapter"])");
    // The top-level issues mirror the diagnostics' own issues.
    EXPECT_EQ(o["issues"], o["diagnostics"].as_object()["issues"]);
  }
  // Without a target, ValidateStorageTarget is never called.
  EXPECT_THAT(adapter_->Calls(), ElementsAre());  // no target check without a target
}

// The fake's default check is Supported=false, Ready=true, so the adapter's verdict is ignored and
// the preflight alone decides. The spaces around the target are trimmed before both the preflight
// and the adapter call.
TEST_F(StatusPageTest, TargetWithAnAdapterThatDoesNotJudgeIt) {
  auto p = page("  " + dir_ / "disk/docker  ");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Preflight);
  EXPECT_EQ(p->Preflight->Target, dir_ / "disk/docker");
  EXPECT_TRUE(p->Preflight->Ready);
  EXPECT_TRUE(p->MigrationSupported);
  EXPECT_EQ(p->Message, kGeneral);
  EXPECT_THAT(adapter_->Calls(), ElementsAre("validate " + dir_ / "disk/docker " + root()));

  // Using the data-root itself as the target fails the preflight, which also turns off migration
  // support and switches the message.
  auto blocked = page(root());
  EXPECT_FALSE(blocked->Preflight->Ready);
  EXPECT_FALSE(blocked->MigrationSupported);
  EXPECT_EQ(blocked->Message, kNotReady);
}

// A ready preflight is not enough: the adapter must support Docker settings and report a non-empty
// data-root.
TEST_F(StatusPageTest, ReadyTargetButNothingToMoveOrNoWayToPointAtIt) {
  adapter_->settings.Supported = false;
  auto p = page(dir_ / "disk/docker");
  EXPECT_TRUE(p->Preflight->Ready);
  EXPECT_FALSE(p->MigrationSupported);
  adapter_->settings.Supported = true;
  adapter_->settings.DataRoot = "";
  EXPECT_FALSE(page(dir_ / "disk/docker")->MigrationSupported);
}

// Table-driven rules of mergeTargetCheck. A failing adapter adds a warning and leaves Ready as it
// was. An unsupported check is dropped whole, issues included. A supported check appends its
// issues after the preflight's and copies its warnings. Any issue makes the result not ready, even
// when the check says ready. An empty issue list leaves Issues unset, as the "supported and ready"
// case shows.
TEST(MergeTargetCheckTest, Cases) {
  using Check = platform::StorageTargetCheck;
  using List = std::optional<std::vector<std::string>>;
  // Wraps the items in an engaged optional; L({}) is an engaged empty list, which is distinct from
  // std::nullopt.
  auto L = [](std::initializer_list<std::string> items) { return List(std::vector<std::string>(items)); };
  struct Case {
    std::string name;
    bool ready;
    List issues;
    Result<Check> check;
    bool want_ready;
    List want_issues, want_warnings;
  } cases[] = {
      {"adapter fails", true, std::nullopt, Fail("read /proc/mounts: permission denied"), true, std::nullopt,
       L({"Storage target platform validation failed: read /proc/mounts: permission denied"})},
      {"not supported", true, std::nullopt,
       Check{.Supported = false, .Ready = false, .Issues = L({"ignored"})}, true, std::nullopt, std::nullopt},
      {"supported and ready", true, std::nullopt,
       Check{.Supported = true, .Ready = true, .Issues = L({}), .Warnings = L({})}, true, std::nullopt,
       std::nullopt},
      {"adds its issues", true, std::nullopt,
       Check{.Supported = true, .Ready = false, .Issues = L({"target filesystem is not eligible: x"}),
             .Warnings = L({"w"})},
       false, L({"target filesystem is not eligible: x"}), L({"w"})},
      {"issues after the preflight's", false, L({"target directory is not empty"}),
       Check{.Supported = true, .Ready = true, .Issues = L({"a"})}, false,
       L({"target directory is not empty", "a"}), std::nullopt},
      {"ready check with issues", true, std::nullopt,
       Check{.Supported = true, .Ready = true, .Issues = L({"odd"})}, false, L({"odd"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreflightResult p{.Ready = c.ready, .Issues = c.issues};
    internal::mergeTargetCheck(p, c.check);
    EXPECT_EQ(p.Ready, c.want_ready);
    EXPECT_EQ(p.Issues, c.want_issues);
    EXPECT_EQ(p.Warnings, c.want_warnings);
  }
}

// A settings failure aborts the page and passes its message on unchanged. Failures of the
// candidate and target calls only degrade the page.
TEST_F(StatusPageTest, FailingAdapterCalls) {
  adapter_->fail_settings = Error("uci: not found");
  auto p = page("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "uci: not found");

  // The settings failure is cleared so that the page can be built and the other two failures can
  // be observed.
  adapter_->fail_settings.reset();
  adapter_->fail_candidates = Error("open /proc/mounts: permission denied");
  adapter_->target_check = Fail("open /proc/mounts: permission denied");
  auto degraded = page(dir_ / "disk/docker");
  ASSERT_TRUE(degraded);
  // The candidate failure is added after the unsupported-adapter warning rather than replacing it.
  EXPECT_THAT(degraded->Diagnostics.Warnings,
              ElementsAre("Storage mount diagnostics are not supported by the current platform adapter",
                          "Storage candidate diagnostics failed: open /proc/mounts: permission denied"));
  // The failed target check becomes a preflight warning, and the preflight stays ready.
  EXPECT_TRUE(degraded->Preflight->Ready);
  EXPECT_THAT(*degraded->Preflight->Warnings,
              ElementsAre("Storage target platform validation failed: open /proc/mounts: permission denied"));
}

// The real OpenWrt adapter judging a made-up mount table of its own: a vfat
// stick, an ext4 disk holding the data-root and a second mount of that disk.
// The mount points are made-up directories beneath "/" (the checks judge
// paths, not what is there), so nothing depends on where the checkout or
// the temporary directory lives; under /tmp, OpenWrt would count them as a
// temporary filesystem. The targets are the mount points themselves, which
// the preflight takes as missing directories in the existing "/", and the
// file-system probes give fixed answers.
class OpenWrtStatusPageTest : public ::testing::Test {
 protected:
  static constexpr const char* kStick = "/bk-made-up-stick";
  static constexpr const char* kDisk = "/bk-made-up-disk";
  static constexpr const char* kDiskAgain = "/bk-made-up-disk-again";

  void SetUp() override {
    // None of the made-up mount points may exist, so the preflight takes each one as a missing
    // directory in "/" and the test touches no real path.
    for (const char* p : {kStick, kDisk, kDiskAgain}) ASSERT_FALSE(testing::fs::exists(p)) << p;
    // The same device, sdb1, is mounted twice, so kDiskAgain shares the filesystem of the
    // data-root under kDisk.
    table_ = "/dev/root / overlay rw,noatime 0 0\n"
             "/dev/sda1 " + std::string(kStick) + " vfat rw,relatime 0 0\n"
             "/dev/sdb1 " + std::string(kDisk) + " ext4 rw 0 0\n"
             "/dev/sdb1 " + std::string(kDiskAgain) + " ext4 rw 0 0\n";
  }
  // The made-up mount table, every filesystem 64 GiB with half free.
  platform::MountProbes Mounts() {
    // The ReadMounts probe ignores the path it is given and parses table_ at call time. This is
    // why the capture is of this and not of a copy.
    return platform::MountProbes{
        .ReadMounts = [this](const std::string&) -> Result<std::vector<platform::MountEntry>> {
          return platform::internal::parseProcMounts(table_);
        },
        .FilesystemSize = [](const std::string&) -> Result<platform::FilesystemUsage> {
          return platform::FilesystemUsage{.Total = 64 * kGiB, .Available = 32 * kGiB};
        },
    };
  }
  std::string root() const { return std::string(kDisk) + "/docker"; }

  testing::TempDir dir_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  // The manager's probes report 3 bytes to move, 32 GiB free and a writable target, so the
  // preflight's own checks pass and the outcome rests on the adapter's verdict.
  MigrationManager manager_{adapter_, dir_ / "bk", [] {
                              Probes p = testing::FixtureProbes();
                              p.DirSize = [](const std::string&, const ContextPtr&) -> uint64_t { return 3; };
                              p.AvailableBytes = [](const std::string&) -> uint64_t { return 32 * kGiB; };
                              p.CanWrite = [](const std::string&) { return true; };
                              return p;
                            }()};
  std::string table_;
};

TEST_F(OpenWrtStatusPageTest, VfatTargetIsNotEligible) {
  platform::OpenWrt openwrt(platform::OpenWrtPaths{.ProcMounts = "/made/up"}, proc::HostRunner(), Mounts());
  // Settings come from the fake, the storage verdicts from OpenWrt.
  struct Mixed : FakeAdapter {
    platform::OpenWrt* real = nullptr;
    Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) override {
      return real->StorageCandidates(ctx);
    }
    Result<platform::StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx, const std::string& t,
                                                               const std::string& r) override {
      return real->ValidateStorageTarget(ctx, t, r);
    }
  } mixed;
  // This must be set before the page is built, because both overrides dereference real.
  mixed.real = &openwrt;
  mixed.settings.DataRoot = root();
  // The target kStick is the vfat mount, which OpenWrt's check rejects as an unsupported
  // filesystem.
  auto p = BuildStoragePage(Context::Background(), mixed, manager_, dir_ / "bk", kStick);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->Preflight);
  EXPECT_THAT(*p->Preflight->Issues, ElementsAre("target filesystem is not eligible: unsupported filesystem"));
  EXPECT_FALSE(p->Preflight->Ready);
  EXPECT_FALSE(p->MigrationSupported);
  EXPECT_EQ(p->Message, kNotReady);
  // The data-root itself sits on the eligible ext4 disk.
  EXPECT_EQ(p->Diagnostics.MountPoint, kDisk);
  EXPECT_THAT(p->Diagnostics.Issues, ElementsAre());

  // A target on the same device as the data-root is refused by the adapter.
  auto same = BuildStoragePage(Context::Background(), mixed, manager_, dir_ / "bk", kDiskAgain);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_THAT(*same->Preflight->Issues, ElementsAre("target path is on the current Docker data-root filesystem"));
  EXPECT_FALSE(same->Preflight->Ready);
}

}  // namespace
}  // namespace bk::storage
