/*
 * Builds the diagnosis of Docker's data-root and renders it as JSON. DiagnoseDataRoot trims the
 * path, checks that it is absolute and apart from the back end's data_dir, then, if the platform
 * record is Supported, finds the candidate holding it and copies its mount facts, unsuitability
 * reasons and a low-space warning. An empty data-root is judged through engine_root instead, with
 * every issue turned into a warning. tag_invoke lets boost::json::value_from render the result.
 */
#include "services/storage/diagnostics.h"

#include "base/json.h"
#include "base/strings.h"
#include "services/storage/paths.h"

namespace bk::storage {
namespace {

// 2 × 1073741824 = 2147483648 bytes; a zero AvailableBytes raises no warning.
constexpr uint64_t kLowSpace = 2ull * 1073741824ull;  // 2 GiB

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DataRootDiagnostics& d) {
  boost::json::object o;
  o["dataRoot"] = d.DataRoot;
  json::PutOmitEmpty(o, "mountPoint", d.MountPoint);
  json::PutOmitEmpty(o, "source", d.Source);
  json::PutOmitEmpty(o, "filesystem", d.Filesystem);
  if (d.AvailableBytes) o["availableBytes"] = d.AvailableBytes;
  if (d.SizeBytes) o["sizeBytes"] = d.SizeBytes;
  if (d.Candidate) o["candidate"] = boost::json::value_from(*d.Candidate);
  o["issues"] = json::StringList(d.Issues);
  o["warnings"] = json::StringList(d.Warnings);
  o["recommendations"] = json::StringList(d.Recommendations);
  jv = std::move(o);
}

DataRootDiagnostics DiagnoseDataRoot(const std::string& data_root, const std::string& data_dir,
                                     const platform::StorageCandidates& candidates,
                                     const std::string& engine_root) {
  if (str::TrimSpace(data_root).empty()) {
    std::string root = str::TrimSpace(engine_root);
    DataRootDiagnostics d;
    if (!root.empty()) {
      // The root passed here is non-empty and trimmed, so this call takes the normal branch and
      // recurses no further.
      d = DiagnoseDataRoot(root, data_dir, candidates);
      // Issues become warnings, placed ahead of any existing ones, because nobody chose this path.
      d.Warnings.insert(d.Warnings.begin(), d.Issues.begin(), d.Issues.end());
      d.Issues.clear();
    }
    // Inserted at the front, so the "not set" warning leads the list.
    d.Warnings.insert(d.Warnings.begin(), root.empty()
                                              ? "Docker data-root is not set: the Engine uses its default"
                                              : "Docker data-root is not set: the Engine uses its default " + root);
    d.Recommendations.push_back("Choose a mounted disk path before running long-lived containers");
    return d;
  }
  DataRootDiagnostics d;
  d.DataRoot = str::TrimSpace(data_root);
  // front() is valid: a data-root that trims to empty returned above.
  if (d.DataRoot.front() != '/') d.Issues.push_back("Docker data-root must be an absolute path");
  std::string manager = cleanAbs(data_dir);
  // An empty cleanAbs result skips the overlap check.
  if (!manager.empty() && pathsOverlap(manager, d.DataRoot)) {
    d.Issues.push_back("Docker data-root conflicts with Berth Keeper data_dir");
    d.Recommendations.push_back("Use separate directories for Docker data and Berth Keeper state");
  }
  if (!candidates.Supported) {
    d.Warnings.push_back("Storage mount diagnostics are not supported by the current platform adapter");
    return d;
  }
  auto holder = platform::CandidateHolding(d.DataRoot, candidates.Candidates);
  if (!holder) {
    d.Warnings.push_back("Docker data-root is not under a known mounted storage candidate");
    d.Recommendations.push_back("Check that the disk is mounted before starting Docker");
    return d;
  }
  d.MountPoint = holder->MountPoint;
  d.Source = holder->Source;
  d.Filesystem = holder->Filesystem;
  d.SizeBytes = holder->SizeBytes;
  d.AvailableBytes = holder->AvailableBytes;
  if (!holder->Eligible) {
    for (const auto& reason : holder->Reasons) {
      d.Issues.push_back("Docker data-root is on an unsuitable filesystem: " + reason);
    }
    d.Recommendations.push_back("Migrate Docker data-root to an eligible ext4/btrfs/xfs disk path");
  }
  // Example: 1.5 GiB available is above 0 and below 2 GiB, so it adds a warning and a
  // recommendation.
  if (holder->AvailableBytes > 0 && holder->AvailableBytes < kLowSpace) {
    d.Warnings.push_back("Docker data-root filesystem has less than 2 GiB available");
    d.Recommendations.push_back("Free disk space or choose a larger Docker data-root target");
  }
  // Moved last, after every field it supplies has been copied out.
  d.Candidate = std::move(*holder);
  return d;
}

}  // namespace bk::storage
