// The lexical path rules and the diagnosis of the current data-root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "services/storage/diagnostics.h"
#include "services/storage/paths.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using ::testing::ElementsAre;
using testing::kGiB;
using ::testing::IsEmpty;
using platform::StorageCandidate;
using platform::StorageCandidates;


// cleanAbs trims surrounding spaces, collapses doubled slashes, resolves "." and "..", and drops a
// trailing slash. A ".." above the root stays at the root, so "/../x" gives "/x". Relative or
// blank input gives "", never a guess at a base directory.
TEST(PathRulesTest, CleanSameOverlapProtected) {
  struct Case {
    std::string in, clean;
  } cleans[] = {
      {"/mnt/sda1/docker/", "/mnt/sda1/docker"}, {"  /mnt//a/./b/../c ", "/mnt/a/c"}, {"/../x", "/x"},
      {"/", "/"}, {"relative/x", ""}, {"", ""}, {"   ", ""},
  };
  for (const auto& c : cleans) EXPECT_EQ(cleanAbs(c.in), c.clean) << c.in;

  // Each pair is checked both ways: same for samePath and overlap for pathsOverlap.
  struct Pair {
    std::string a, b;
    bool same, overlap;
  } pairs[] = {
      {"/mnt/a", "/mnt/a/", true, true},      {"/mnt/a", "/mnt/a/b", false, true},
      {"/mnt/a/b", "/mnt/a", false, true},    {"/mnt/a", "/mnt/ab", false, false},
      {"/mnt/a", "/mnt/b", false, false},     {"/", "/mnt", false, true},
      {"/data/x/..", "/data", true, true},
  };
  // "/mnt/a" against "/mnt/ab" shows that a shared prefix must end at a path component to overlap.
  // "/" overlaps every absolute path. "/data/x/.." equals "/data", so both calls compare cleaned
  // paths rather than raw strings.
  for (const auto& p : pairs) {
    EXPECT_EQ(samePath(p.a, p.b), p.same) << p.a << " " << p.b;
    EXPECT_EQ(pathsOverlap(p.a, p.b), p.overlap) << p.a << " " << p.b;
  }

  // The root and top-level system directories are refused even with a trailing slash or a doubled
  // leading slash.
  for (const char* p : {"/", "/var", "/etc/", "/tmp", "/usr", "/www", "/overlay", "/rom", "//root"}) {
    EXPECT_TRUE(dangerousTarget(p)) << p;
  }
  // Paths below such a directory, or names that merely begin with one ("/tmpx"), are allowed.
  for (const char* p : {"/var/lib/docker-new", "/mnt/sda1/docker", "/etc/docker", "/tmpx"}) {
    EXPECT_FALSE(dangerousTarget(p)) << p;
  }
}

// resolvedPath follows the link in the existing part of the path and keeps the missing tail as
// written: "link/missing/x" becomes "real/missing/x". A relative path gives "".
TEST(PathRulesTest, ResolvedPathSeesThroughLinks) {
  testing::TempDir dir;
  testing::fs::create_directories(dir / "real/sub");
  testing::fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(resolvedPath(dir / "link/sub"), dir / "real/sub");
  EXPECT_EQ(resolvedPath(dir / "link/missing/x"), dir / "real/missing/x");
  EXPECT_EQ(resolvedPath("relative"), "");
}

// A made-up OpenWrt mount table, as the adapter would list it.
StorageCandidates openWrtCandidates() {
  // Every made-up mount is 64 GiB with a suggested path of mount point plus "/docker". A candidate
  // is eligible and recommended exactly when it has no reasons.
  auto make = [](std::string mp, std::string fs, uint64_t avail, std::vector<std::string> reasons) {
    StorageCandidate c{.MountPoint = mp, .Source = "/dev/" + fs, .Filesystem = fs, .SizeBytes = 64 * kGiB,
                       .AvailableBytes = avail, .SuggestedPath = mp + "/docker"};
    c.Reasons = std::move(reasons);
    c.Eligible = c.Recommended = c.Reasons.empty();
    return c;
  };
  // The root overlay has 5 GiB but two reasons against it. The three ext4 disks report 1 GiB, 0
  // bytes and exactly 2 GiB free, to sit on either side of the 2 GiB warning.
  return StorageCandidates{
      .Supported = true,
      .Adapter = "openwrt",
      .Candidates = {make("/", "overlay", 5 * kGiB, {"system filesystem", "unsupported filesystem"}),
                     make("/mnt/sda1", "ext4", 1 * kGiB, {}), make("/mnt/sdb1", "ext4", 0, {}),
                     make("/mnt/sdc1", "ext4", 2 * kGiB, {})}};
}

// Each case fixes the full ordered lists of issues, warnings and recommendations. "/opt/docker"
// falls under the "/" mount, so each of its two reasons becomes an issue. 1 GiB free draws the
// low-space warning, while 0 bytes and exactly 2 GiB draw none. A data dir below the data-root, or
// above it, is a conflict, but sibling directories are not. The unsupported adapter adds its own
// warning and yields no mount point.
TEST(DiagnoseDataRootTest, Cases) {
  const StorageCandidates unsupported{.Supported = false, .Adapter = "systemd"};
  const StorageCandidates openwrt = openWrtCandidates();
  struct Case {
    std::string name, root, data_dir;
    const StorageCandidates* candidates;
    std::vector<std::string> issues, warnings, recommendations;
    std::string mount_point;
  } cases[] = {
      {"empty data-root", "  ", "/srv/bk", &openwrt,
       {}, {"Docker data-root is not set: the Engine uses its default"},
       {"Choose a mounted disk path before running long-lived containers"}, ""},
      {"relative data-root", "docker/data", "", &openwrt,
       {"Docker data-root must be an absolute path"},
       {"Docker data-root is not under a known mounted storage candidate"},
       {"Check that the disk is mounted before starting Docker"}, ""},
      {"below the root overlay", "/opt/docker", "", &openwrt,
       {"Docker data-root is on an unsuitable filesystem: system filesystem",
        "Docker data-root is on an unsuitable filesystem: unsupported filesystem"},
       {}, {"Migrate Docker data-root to an eligible ext4/btrfs/xfs disk path"}, "/"},
      {"1 GiB available", "/mnt/sda1/docker", "", &openwrt, {},
       {"Docker data-root filesystem has less than 2 GiB available"},
       {"Free disk space or choose a larger Docker data-root target"}, "/mnt/sda1"},
      {"0 bytes reported", "/mnt/sdb1/docker", "", &openwrt, {}, {}, {}, "/mnt/sdb1"},
      {"exactly 2 GiB available", "/mnt/sdc1", "", &openwrt, {}, {}, {}, "/mnt/sdc1"},
      {"data dir below the data-root", "/mnt/sdb1/docker", "/mnt/sdb1/docker/bk", &openwrt,
       {"Docker data-root conflicts with Berth Keeper data_dir"}, {},
       {"Use separate directories for Docker data and Berth Keeper state"}, "/mnt/sdb1"},
      {"data-root below the data dir", "/srv/bk/docker", "/srv/bk/", &unsupported,
       {"Docker data-root conflicts with Berth Keeper data_dir"},
       {"Storage mount diagnostics are not supported by the current platform adapter"},
       {"Use separate directories for Docker data and Berth Keeper state"}, ""},
      {"sibling directories", "/srv/docker", "/srv/bk", &unsupported, {},
       {"Storage mount diagnostics are not supported by the current platform adapter"}, {}, ""},
      {"empty data-root without candidates", "", "", &unsupported,
       {}, {"Docker data-root is not set: the Engine uses its default"},
       {"Choose a mounted disk path before running long-lived containers"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DiagnoseDataRoot(c.root, c.data_dir, *c.candidates);
    // The reported data-root is the input with surrounding spaces trimmed, so "  " is reported as
    // "".
    EXPECT_EQ(d.DataRoot, str::TrimSpace(c.root));
    EXPECT_EQ(d.Issues, c.issues);
    EXPECT_EQ(d.Warnings, c.warnings);
    EXPECT_EQ(d.Recommendations, c.recommendations);
    EXPECT_EQ(d.MountPoint, c.mount_point);
    // A candidate is attached exactly when a holding mount point was found.
    EXPECT_EQ(d.Candidate.has_value(), !c.mount_point.empty());
  }
}

// When the engine's default is passed, an empty data-root is reported as that default, and the
// warning names it.
TEST(DiagnoseDataRootTest, EmptyDataRootIsTheEnginesDefaultAndOnlyWarns) {
  const StorageCandidates unsupported{.Supported = false, .Adapter = "systemd"};
  auto d = DiagnoseDataRoot("", "/srv/bk", unsupported, "/var/lib/docker");
  EXPECT_EQ(d.DataRoot, "/var/lib/docker");
  EXPECT_TRUE(d.Issues.empty());
  EXPECT_EQ(d.Warnings, (std::vector<std::string>{
                            "Docker data-root is not set: the Engine uses its default /var/lib/docker",
                            "Storage mount diagnostics are not supported by the current platform adapter"}));

  // What would be an error for a chosen path is a warning for the default.
  auto below = DiagnoseDataRoot(" ", "/opt/docker/bk", openWrtCandidates(), "/opt/docker");
  EXPECT_EQ(below.DataRoot, "/opt/docker");
  EXPECT_TRUE(below.Issues.empty());
  // Guards the indexing below; further warnings may follow.
  ASSERT_GE(below.Warnings.size(), 2u);
  EXPECT_EQ(below.Warnings[0], "Docker data-root is not set: the Engine uses its default /opt/docker");
  EXPECT_EQ(below.Warnings[1], "Docker data-root conflicts with Berth Keeper data_dir");
  // The default lands under the "/" overlay as in the table, yet the overlay's reasons do not
  // become issues, and the data dir conflict becomes a warning.
  EXPECT_EQ(below.MountPoint, "/");
}

// Without a candidate, the mount fields and "candidate" are left out. The three lists stay, even
// empty, as [].
TEST(DiagnoseDataRootTest, JSONKeepsFieldOrderAndOmitsEmpty) {
  auto bare = DiagnoseDataRoot("", "", StorageCandidates{});
  EXPECT_EQ(json::Marshal(boost::json::value_from(bare)),
            R"({"dataRoot":"","issues":[],"warnings":["Docker data-root is not set: the Engine uses its default"],)"
            R"("recommendations":["Choose a mounted disk path before running long-lived containers"]})");
  auto held = DiagnoseDataRoot("/mnt/sdc1/docker", "", openWrtCandidates());
  auto o = boost::json::value_from(held).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // With a candidate, the key order is fixed: mount details first, then the candidate, then the
  // three lists.
  EXPECT_THAT(keys, ElementsAre("dataRoot", "mountPoint", "source", "filesystem", "availableBytes", "sizeBytes",
                                "candidate", "issues", "warnings", "recommendations"));
  EXPECT_EQ(o["candidate"].as_object()["mountPoint"], "/mnt/sdc1");
  EXPECT_EQ(o["availableBytes"].as_uint64(), 2 * kGiB);
}

// CandidateHolding takes the longest mount point containing the path. "/mnt/sda1/" and "/mnt/sda1"
// clean to the same path and tie, and the earlier entry wins. "/mnt/sda10" is not below
// "/mnt/sda1", so it falls back to "/mnt". A relative mount point or path never matches.
TEST(DiagnoseDataRootTest, LongestMountPointHoldsTheDataRoot) {
  StorageCandidates list{.Supported = true,
                         .Candidates = {{.MountPoint = "/mnt", .Eligible = true},
                                        {.MountPoint = "/mnt/sda1/", .Eligible = true},
                                        {.MountPoint = "/mnt/sda1", .Source = "second", .Eligible = true},
                                        {.MountPoint = "relative", .Eligible = true}}};
  auto held = platform::CandidateHolding("/mnt/sda1/docker", list.Candidates);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->MountPoint, "/mnt/sda1/");  // the first of equals
  EXPECT_EQ(platform::CandidateHolding("/mnt/sda10", list.Candidates)->MountPoint, "/mnt");
  EXPECT_EQ(platform::CandidateHolding("/srv", list.Candidates), std::nullopt);
  EXPECT_EQ(platform::CandidateHolding("relative/x", list.Candidates), std::nullopt);
}

}  // namespace
}  // namespace bk::storage
