// The OpenWrt adapter's storage operations: every mounted filesystem judged
// as a home for Docker's data-root, and the check of a migration target.
#include <array>

#include "base/paths.h"
#include "base/strings.h"
#include "services/platform/mounts.h"
#include "services/platform/openwrt.h"

namespace bk::platform {
namespace {

// 1 GiB is 2^30 bytes, so the minimum is 8 × 1073741824 = 8589934592 bytes.
constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kMinDataRootSize = 8 * kGiB;

// Compared against the trimmed, lower-cased type, so "VFAT " also matches.
constexpr std::array<std::string_view, 13> kUnsupportedFilesystems = {
    "swap",    "vfat",    "ntfs",     "proc",    "exfat",    "sysfs",    "tmpfs",
    "cgroup",  "cgroup2", "iso9660",  "overlay", "devtmpfs", "squashfs",
};

}  // namespace

namespace internal {

// Reasons are appended in this order: system, temporary, read-only, unsupported, size. Each test
// adds at most one, and an empty result means eligible. The source is accepted but not judged.
std::vector<std::string> openWrtStorageCandidateReasons(std::string_view source, std::string_view mount_point,
                                                        std::string_view fs_type, std::string_view options,
                                                        uint64_t size_bytes) {
  (void)source;
  std::string mp = str::TrimSpace(mount_point);
  std::string type = str::ToLower(str::TrimSpace(fs_type));
  std::vector<std::string> reasons;
  // "/" and "/overlay" match only exactly, while "/rom" is a plain prefix test and also matches
  // "/romfs".
  if (mp == "/" || mp == "/overlay" || mp.starts_with("/rom")) reasons.emplace_back("system filesystem");
  // Matches "/tmp" and anything below it, but not "/tmpdata".
  if (mp == "/tmp" || mp.starts_with("/tmp/")) reasons.emplace_back("temporary filesystem");
  // Wrapping the options in commas matches "ro" only as a whole option: "ro,relatime" matches,
  // while "rw,errors=remount-ro" does not.
  if (str::Contains("," + std::string(options) + ",", ",ro,")) reasons.emplace_back("read-only filesystem");
  // An empty or blank type counts as unsupported.
  bool unsupported = type.empty();
  for (auto name : kUnsupportedFilesystems) unsupported = unsupported || type == name;
  if (unsupported) reasons.emplace_back("unsupported filesystem");
  // A size of 0 means unknown and is not judged. For example, 4 GiB = 4294967296 bytes is below
  // 8589934592 and adds the reason.
  if (size_bytes > 0 && size_bytes < kMinDataRootSize) reasons.emplace_back("filesystem is smaller than 8 GiB");
  return reasons;
}

}  // namespace internal

// A candidate for one mount entry; the size comes from the size probe.
StorageCandidate OpenWrt::storageCandidate(const MountEntry& m) const {
  StorageCandidate c;
  // Trimmed first and then unescaped, and the same is done for the source.
  c.MountPoint = unescapeMountField(str::TrimSpace(m.MountPoint));
  c.Source = unescapeMountField(str::TrimSpace(m.Source));
  c.Filesystem = str::TrimSpace(m.Filesystem);
  c.SuggestedPath = paths::Join(c.MountPoint, "docker");
  // An empty mount point returns before any probe or judgement, and StorageCandidates then drops
  // it.
  if (c.MountPoint.empty()) return c;
  // A failed probe leaves both sizes at 0, which skips the size test.
  if (auto size = probes_.FilesystemSize(c.MountPoint)) {
    c.SizeBytes = size->Total;
    c.AvailableBytes = size->Available;
  }
  c.Reasons =
      internal::openWrtStorageCandidateReasons(c.Source, c.MountPoint, c.Filesystem, m.Options, c.SizeBytes);
  c.Eligible = c.Reasons.empty();
  // No ranking among eligible filesystems: each one is recommended.
  c.Recommended = c.Eligible;
  return c;
}

Result<platform::StorageCandidates> OpenWrt::StorageCandidates(const ContextPtr&) {
  // A failure to read the mount table fails the whole call; no partial list is returned.
  auto mounts = probes_.ReadMounts(paths_.ProcMounts);
  if (!mounts) return Fail(mounts.error());
  platform::StorageCandidates out;
  out.Supported = true;
  out.Adapter = "openwrt";
  out.Message =
      "Candidates are based on mounted OpenWrt filesystems. Choose an ext4/btrfs/xfs disk path for "
      "long-running Docker data.";
  for (const auto& m : *mounts) {
    auto c = storageCandidate(m);
    if (!c.MountPoint.empty()) out.Candidates.push_back(std::move(c));
  }
  return out;
}

Result<StorageTargetCheck> OpenWrt::ValidateStorageTarget(const ContextPtr& ctx, const std::string& target,
                                                          const std::string& current_data_root) {
  // Candidates are rebuilt on each call, so the check sees the current mounts and sizes. Its
  // Supported flag is not consulted.
  auto candidates = StorageCandidates(ctx);
  if (!candidates) return Fail(candidates.error());
  StorageTargetCheck check;
  check.Supported = true;
  check.Warnings = std::vector<std::string>{};
  check.Issues = std::vector<std::string>{};
  check.Message =
      "OpenWrt target validation checks mounted filesystem type and Docker data-root partition conflicts.";
  // The filesystem is chosen by the longest mount point holding the target path. A relative or
  // blank target matches none.
  auto target_fs = CandidateHolding(target, candidates->Candidates);
  if (!target_fs) {
    check.Ready = false;
    check.Issues->push_back("target path is not under a known mounted filesystem");
    return check;
  }
  check.Ready = true;
  // Every reason of the target filesystem becomes its own issue.
  if (!target_fs->Eligible) {
    for (const auto& r : target_fs->Reasons) check.Issues->push_back("target filesystem is not eligible: " + r);
    check.Ready = false;
  }
  auto current_fs = CandidateHolding(current_data_root, candidates->Candidates);
  // Sources compare as strings, so two mounts of the same source conflict even at different mount
  // points. An empty source never conflicts, and neither does a current data root that no
  // candidate holds.
  if (current_fs && !target_fs->Source.empty() && target_fs->Source == current_fs->Source) {
    check.Issues->push_back("target path is on the current Docker data-root filesystem");
    check.Ready = false;
  }
  return check;
}

}  // namespace bk::platform
