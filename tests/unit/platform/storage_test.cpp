// The OpenWrt storage candidates and target check on a made-up mount table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <map>

#include "base/json.h"
#include "fake_host.h"
#include "base/paths.h"
#include "services/platform/mounts.h"
#include "services/platform/openwrt.h"

namespace bk::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Ctx;

// One gibibyte, 2^30 bytes. The 8 GiB eligibility boundary is tested at 8 * kGiB and one byte
// below it.
constexpr uint64_t kGiB = 1073741824ull;

// Escapes matter in this table. \040 must decode to a space and \134 to a backslash, and the
// "\040" that the second decode leaves behind stays as text. /dev/sda1 is mounted twice. The
// three-field line and the empty line produce no entries, so 16 lines yield 14 candidates.
constexpr const char* kMountTable =
    "/dev/root / overlay rw,noatime 0 0\n"
    "/dev/mtdblock3 /rom squashfs ro,relatime 0 0\n"
    "tmpfs /tmp tmpfs rw,nosuid,nodev 0 0\n"
    "proc /proc proc rw 0 0\n"
    "/dev/sda1 /mnt/sda1 ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /mnt/my\\040disk ext4 rw,errors=remount-ro 0 0\n"
    "/dev/sdc1 /mnt/usb VFAT rw 0 0\n"
    "/dev/sdd1 /mnt/ro ext4 ro,noatime 0 0\n"
    "/dev/sde1 /mnt/small ext4 rw 0 0\n"
    "/dev/sdf1 /mnt/exact btrfs rw 0 0\n"
    "/dev/sdg1 /mnt/nosize xfs rw 0 0\n"
    "/dev/sdh1 /mnt f2fs rw 0 0\n"
    "a\\134040b /mnt/back\\134slash ext4 rw 0 0\n"
    "/dev/sda1 /srv/again ext4 rw 0 0\n"
    "short line only\n"
    "\n";

// An adapter whose probes read a made-up mount table and sizes.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes are keyed by the decoded mount point ("/mnt/my disk"). /rom and /mnt/nosize have no
    // entry, so their size query fails. /proc reports 0, and /mnt/small and /mnt/exact sit one
    // byte under and exactly at 8 GiB.
    sizes_ = {
        {"/", 16 * kGiB},                 {"/tmp", 10 * kGiB},  // "/rom": the size query fails
        {"/proc", 0},                     {"/mnt/sda1", 64 * kGiB},   {"/mnt/my disk", 500 * kGiB},
        {"/mnt/usb", 32 * kGiB},          {"/mnt/ro", 16 * kGiB},     {"/mnt/small", 8 * kGiB - 1},
        {"/mnt/exact", 8 * kGiB},         {"/mnt", 20 * kGiB},        {"/mnt/back\\slash", 20 * kGiB},
        {"/srv/again", 64 * kGiB},
    };
  }
  // The lambdas capture this and read table_, mount_error_ and sizes_ when called. A test can
  // therefore change those members between calls, and each call sees the new values.
  MountProbes Probes() {
    return MountProbes{
        .ReadMounts = [this](const std::string& path) -> Result<std::vector<MountEntry>> {
          // Each requested path is logged, so tests can count reads and check that the configured
          // ProcMounts path is the one asked for.
          read_paths_.push_back(path);
          // A non-empty mount_error_ turns the read into a failure carrying exactly that text. The
          // adapter is expected to pass it through unchanged.
          if (!mount_error_.empty()) return Fail(mount_error_);
          return internal::parseProcMounts(table_);
        },
        .FilesystemSize = [this](const std::string& path) -> Result<FilesystemUsage> {
          auto it = sizes_.find(path);
          if (it == sizes_.end()) return Fail("statfs " + path + ": no such file or directory");
          // Available is always half of Total. Every candidate's AvailableBytes must therefore be
          // SizeBytes / 2, which is 0 / 2 = 0 where the size query failed.
          return FilesystemUsage{.Total = it->second, .Available = it->second / 2};
        },
    };
  }

  std::string table_ = kMountTable;
  std::string mount_error_;
  std::map<std::string, uint64_t> sizes_;
  std::vector<std::string> read_paths_;
  // Declared after the members its probes use. The ProcMounts path is never opened, because
  // ReadMounts only records it.
  OpenWrt adapter_{OpenWrtPaths{.ProcMounts = "/made/up/mounts"}, proc::HostRunner(), Probes()};
};

// There is one candidate per parsed mount line, in table order and duplicates included. A
// candidate is eligible, and here also recommended, exactly when it has no reasons.
TEST_F(StorageTest, CandidatesInTableOrderWithReasons) {
  auto got = adapter_.StorageCandidates(Ctx());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(read_paths_, ElementsAre("/made/up/mounts"));
  EXPECT_TRUE(got->Supported);
  EXPECT_EQ(got->Adapter, "openwrt");
  EXPECT_EQ(got->Message,
            "Candidates are based on mounted OpenWrt filesystems. Choose an ext4/btrfs/xfs disk path for "
            "long-running Docker data.");

  // Expected fields per row. Available bytes are not listed because they follow from size as size
  // / 2.
  struct Want {
    std::string mount;
    std::string source;
    std::string fs;
    std::string suggested;
    uint64_t size;
    std::vector<std::string> reasons;
  } want[] = {
      {"/", "/dev/root", "overlay", "/docker", 16 * kGiB, {"system filesystem", "unsupported filesystem"}},
      {"/rom", "/dev/mtdblock3", "squashfs", "/rom/docker", 0,
       {"system filesystem", "read-only filesystem", "unsupported filesystem"}},
      {"/tmp", "tmpfs", "tmpfs", "/tmp/docker", 10 * kGiB, {"temporary filesystem", "unsupported filesystem"}},
      {"/proc", "proc", "proc", "/proc/docker", 0, {"unsupported filesystem"}},  // size 0: no size reason
      {"/mnt/sda1", "/dev/sda1", "ext4", "/mnt/sda1/docker", 64 * kGiB, {}},
      {"/mnt/my disk", "/dev/sdb1", "ext4", "/mnt/my disk/docker", 500 * kGiB, {}},  // errors=remount-ro is rw
      {"/mnt/usb", "/dev/sdc1", "VFAT", "/mnt/usb/docker", 32 * kGiB, {"unsupported filesystem"}},
      {"/mnt/ro", "/dev/sdd1", "ext4", "/mnt/ro/docker", 16 * kGiB, {"read-only filesystem"}},
      {"/mnt/small", "/dev/sde1", "ext4", "/mnt/small/docker", 8 * kGiB - 1, {"filesystem is smaller than 8 GiB"}},
      {"/mnt/exact", "/dev/sdf1", "btrfs", "/mnt/exact/docker", 8 * kGiB, {}},
      {"/mnt/nosize", "/dev/sdg1", "xfs", "/mnt/nosize/docker", 0, {}},  // failed size query
      {"/mnt", "/dev/sdh1", "f2fs", "/mnt/docker", 20 * kGiB, {}},
      {"/mnt/back\\slash", "a\\040b", "ext4", "/mnt/back\\slash/docker", 20 * kGiB, {}},  // no second decode
      {"/srv/again", "/dev/sda1", "ext4", "/srv/again/docker", 64 * kGiB, {}},
  };
  // The counts must match first, so the index loop below never reads past either list.
  ASSERT_EQ(got->Candidates.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& c = got->Candidates[i];
    const auto& w = want[i];
    // Puts the mount point in failure output, since the rows otherwise differ only by position.
    SCOPED_TRACE(w.mount);
    EXPECT_EQ(c.MountPoint, w.mount);
    EXPECT_EQ(c.Source, w.source);
    EXPECT_EQ(c.Filesystem, w.fs);
    EXPECT_EQ(c.SuggestedPath, w.suggested);
    EXPECT_EQ(c.SizeBytes, w.size);
    EXPECT_EQ(c.AvailableBytes, w.size / 2);
    EXPECT_EQ(c.Reasons, w.reasons);
    // Eligibility follows from reasons. /mnt/small has one reason and must be ineligible, while
    // /mnt/exact at exactly 8 GiB has none and must be eligible.
    EXPECT_EQ(c.Eligible, w.reasons.empty());
    EXPECT_EQ(c.Recommended, c.Eligible);
  }
  // Index 4 is /mnt/sda1, and availableBytes 34359738368 is 64 GiB / 2 from the fake size probe.
  EXPECT_EQ(json::Marshal(boost::json::value_from(got->Candidates[4])),
            R"({"mountPoint":"/mnt/sda1","source":"/dev/sda1","filesystem":"ext4","sizeBytes":68719476736,)"
            R"("availableBytes":34359738368,"suggestedPath":"/mnt/sda1/docker","eligible":true,"recommended":true})");
}

// An empty table is not an error. The result still serializes a "candidates" key holding an empty
// array.
TEST_F(StorageTest, EmptyTableAndReadErrors) {
  table_ = "";
  auto got = adapter_.StorageCandidates(Ctx());
  ASSERT_TRUE(got);
  EXPECT_EQ(json::Marshal(boost::json::value_from(*got)).find(R"("candidates":[])") != std::string::npos, true);

  // The read error comes back unchanged from both StorageCandidates and ValidateStorageTarget, so
  // validation reads the mount table itself.
  mount_error_ = "open /proc/mounts: permission denied";
  auto failed = adapter_.StorageCandidates(Ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, mount_error_);
  auto check = adapter_.ValidateStorageTarget(Ctx(), "/mnt/sda1/docker", "");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, mount_error_);
  // Nothing is cached: the next call reads again.
  mount_error_.clear();
  table_ = kMountTable;
  EXPECT_TRUE(adapter_.StorageCandidates(Ctx()));
}

// The arguments after the first are mount point, filesystem type, mount options and size in bytes.
// A size of 0 adds no size reason, which keeps these cases to the other rules.
TEST(StorageHelpersTest, ReasonsEdgeCases) {
  // An empty filesystem type is unsupported.
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/mnt/a", "", "rw", 0), ElementsAre("unsupported filesystem"));
  // Mount point and type are trimmed, so " EXT4 " passes the type check while " /overlay " still
  // counts as a system filesystem.
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", " /overlay ", " EXT4 ", "rw", 0), ElementsAre("system filesystem"));
  // Anything under /tmp/ is temporary, and an "ro" option makes it read-only. The two reasons come
  // in that order.
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/tmp/usb", "ext4", "ro", 0),
              ElementsAre("temporary filesystem", "read-only filesystem"));
  // "/tmpfoo" is not temporary, so the /tmp prefix has to end at a path separator. "ro" anywhere
  // in the option list counts, even after "rw".
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/tmpfoo", "ext4", "rw,ro", 0), ElementsAre("read-only filesystem"));
  // An option that only begins with "ro" ("rootcontext=x") is not read-only. A size of 1 byte
  // gives the 8 GiB reason.
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/mnt/a", "ext4", "rw,rootcontext=x", 1), 
              ElementsAre("filesystem is smaller than 8 GiB"));
  // Each listed type is rejected on its own, on a mount that is otherwise acceptable.
  for (const char* t : {"swap", "vfat", "ntfs", "proc", "exfat", "sysfs", "tmpfs", "cgroup", "cgroup2", "iso9660",
                        "overlay", "devtmpfs", "squashfs"}) {
    EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/mnt/a", t, "rw", 0), ElementsAre("unsupported filesystem")) << t;
  }
  // ubifs, which is not in that list, is accepted.
  EXPECT_THAT(internal::openWrtStorageCandidateReasons("x", "/mnt/a", "ubifs", "rw", 0), IsEmpty());
}

// CandidateHolding picks the candidate whose cleaned mount point is the longest whole-component
// prefix of the trimmed, cleaned path. The list includes a relative, an empty and two uncleaned
// mount points.
TEST(StorageHelpersTest, FindCandidateForPath) {
  std::vector<StorageCandidate> cands;
  for (const char* mp : {"/", "/mnt", "/mnt/sda1", "relative", "", "/mnt//sda1/", "/data/"}) {
    cands.push_back(StorageCandidate{.MountPoint = mp, .Source = std::string("src:") + mp});
  }
  // Each case holds the source of the expected candidate, or nullopt for none. "  /mnt/sda1/x/../y
  // " trims and cleans to /mnt/sda1/y, which /mnt/sda1 holds. "/mnt/sda1/../sdb" cleans to
  // /mnt/sdb, which /mnt holds. Relative, empty and blank paths find nothing, even though a
  // "relative" mount point exists.
  struct Case {
    std::string path;
    std::optional<std::string> want_source;
  } cases[] = {
      {"/mnt/sda1/docker", "src:/mnt/sda1"},  // first of the equally long /mnt/sda1 and /mnt//sda1/
      {"/mnt/sda10/docker", "src:/mnt"},
      {"/mnt/sda1", "src:/mnt/sda1"},
      {"  /mnt/sda1/x/../y  ", "src:/mnt/sda1"},
      {"/mnt/sda1/../sdb", "src:/mnt"},
      {"/data", "src:/data/"},
      {"/etc/docker", "src:/"},
      {"/", "src:/"},
      {"docker/data", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CandidateHolding(c.path, cands);
    if (!c.want_source) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->Source, *c.want_source) << c.path;
    }
  }
  // With no root candidate, a path outside every mount point yields nothing.
  EXPECT_FALSE(CandidateHolding("/x", {StorageCandidate{.MountPoint = "/mnt"}}));
}

// Lexical cleaning drops repeated and trailing slashes and "." elements, and each ".." removes the
// element before it. ".." above the root is dropped for absolute paths but kept for relative ones,
// an empty path becomes ".", and spaces stay.
TEST(StorageHelpersTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},        {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/..", "/a"},
      {"/../a", "/a"},  {"a/../..", ".."},  {"a/b/../c", "a/c"}, {"/mnt/x y/docker", "/mnt/x y/docker"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::Clean(c.in), c.want) << c.in;
}

// Each reason of the target's candidate becomes an issue prefixed with kNotEligible, and a target
// under no mount gets a single issue of its own. A target conflicts when its candidate has the
// same Source as the current data-root's candidate. So /srv/again and /mnt/sda1 (both /dev/sda1)
// clash, while /mnt/sda10, held by /mnt on /dev/sdh1, does not. Ready is true only when Issues is
// empty.
TEST_F(StorageTest, ValidateStorageTarget) {
  const std::string kNotEligible = "target filesystem is not eligible: ";
  // An empty current path gives no conflict issue. "/opt/docker" falls to "/" (overlay on
  // /dev/root) and gets two issues. In the /rom case the reason issues come first and the conflict
  // last.
  struct Case {
    std::string target, current;
    bool ready;
    std::vector<std::string> issues;
  } cases[] = {
      {"/mnt/sda1/docker", "/opt/docker", true, {}},
      {"/mnt/sda1/docker", "", true, {}},
      {"/opt/docker", "", false, {kNotEligible + "system filesystem", kNotEligible + "unsupported filesystem"}},
      {"/mnt/small/docker", "", false, {kNotEligible + "filesystem is smaller than 8 GiB"}},
      {"docker/data", "/opt/docker", false, {"target path is not under a known mounted filesystem"}},
      {"/mnt/sda1/new", "/mnt/sda1/docker", false, {"target path is on the current Docker data-root filesystem"}},
      // The same device under another mount point conflicts too.
      {"/srv/again/docker", "/mnt/sda1/docker", false, {"target path is on the current Docker data-root filesystem"}},
      {"/mnt/sda10/docker", "/mnt/sda1/docker", true, {}},  // /mnt is another device
      {"/rom/docker", "/rom/old", false,
       {kNotEligible + "system filesystem", kNotEligible + "read-only filesystem",
        kNotEligible + "unsupported filesystem", "target path is on the current Docker data-root filesystem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.current);
    auto got = adapter_.ValidateStorageTarget(Ctx(), c.target, c.current);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Supported);
    EXPECT_EQ(got->Ready, c.ready);
    // Issues and Warnings are engaged even when empty.
    ASSERT_TRUE(got->Issues);
    EXPECT_EQ(*got->Issues, c.issues);
    ASSERT_TRUE(got->Warnings);
    EXPECT_THAT(*got->Warnings, IsEmpty());
    EXPECT_EQ(got->Message,
              "OpenWrt target validation checks mounted filesystem type and Docker data-root partition conflicts.");
  }
  // One read of the mount table per call.
  EXPECT_EQ(read_paths_.size(), std::size(cases));
  auto ok = adapter_.ValidateStorageTarget(Ctx(), "/mnt/sda1/docker", "");
  // Empty issues and warnings lists are written as [], not omitted.
  EXPECT_EQ(json::Marshal(boost::json::value_from(*ok)),
            R"({"supported":true,"ready":true,"issues":[],"warnings":[],"message":"OpenWrt target validation )"
            R"(checks mounted filesystem type and Docker data-root partition conflicts."})");
}

// This uses the real probes. The mount file is a temp file whose one line names a directory with
// an escaped space, and the size comes from the filesystem holding the temp directory.
TEST(DefaultProbesTest, ReadTheGivenMountTableAndStatfs) {
  testing::TempDir dir;
  std::string mounts = dir / "mounts";
  testing::WriteText(mounts, "/dev/sdx1 " + dir.path() + "/with\\040space ext4 rw 0 0\n");
  // The decoded directory must exist for the size query on it to succeed.
  testing::fs::create_directories(dir / "with space");
  auto got = OpenWrt(OpenWrtPaths{.ProcMounts = mounts}).StorageCandidates(Ctx());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->Candidates.size(), 1u);
  EXPECT_EQ(got->Candidates[0].MountPoint, dir / "with space");
  EXPECT_GT(got->Candidates[0].SizeBytes, 0u);  // statfs of the temp dir's filesystem

  auto missing = OpenWrt(OpenWrtPaths{.ProcMounts = dir / "nope"}).StorageCandidates(Ctx());
  ASSERT_FALSE(missing);
  // A missing mount file fails with "open <path>: no such file or directory", and the size probe
  // on a missing path fails too.
  EXPECT_EQ(missing.error().message, "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_FALSE(filesystemSize(dir / "nope"));
}

}  // namespace
}  // namespace bk::platform
