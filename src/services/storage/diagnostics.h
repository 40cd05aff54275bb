// The diagnosis of Docker's current data-root: what is wrong with where it
// lives, what deserves a warning and what the user should do. Pure: it reads
// only the candidate record it is handed.
//
//   auto d = storage::DiagnoseDataRoot(settings.DataRoot, data_dir, candidates);
//   boost::json::value_from(d)  // {"dataRoot": ..., "issues": [...], ...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "services/platform/records.h"

namespace bk::storage {

struct DataRootDiagnostics {
  std::string DataRoot;        // "dataRoot": the data-root examined, trimmed
  std::string MountPoint;      // "mountPoint", omitted when empty: of the holding candidate
  std::string Source;          // "source", omitted when empty
  std::string Filesystem;      // "filesystem", omitted when empty
  uint64_t AvailableBytes = 0; // "availableBytes", omitted when 0
  uint64_t SizeBytes = 0;      // "sizeBytes", omitted when 0
  std::optional<platform::StorageCandidate> Candidate;  // "candidate", omitted when none
  std::vector<std::string> Issues;           // "issues", always a list
  std::vector<std::string> Warnings;         // "warnings", always a list
  std::vector<std::string> Recommendations;  // "recommendations", always a list
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DataRootDiagnostics& d);

// Judges the data-root against the back end's data directory and, when the
// record is Supported, against the candidate whose filesystem holds it.
// An empty data-root means the Engine's default, engine_root when known
// (the Engine's DockerRootDir): that path is judged, and whatever is found
// is a warning, as nobody chose it. Never fails.
DataRootDiagnostics DiagnoseDataRoot(const std::string& data_root, const std::string& data_dir,
                                     const platform::StorageCandidates& candidates,
                                     const std::string& engine_root = "");

}  // namespace bk::storage
