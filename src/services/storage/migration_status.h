// The status record of a data-root migration: its steps and progress, the
// JSON form answered and saved in the state file (keys in field order), the
// record read back from that file, and the recovery advice after an
// interruption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"

namespace bk::storage {

// One of the four steps of a migration.
struct MigrationStep {
  std::string Name;     // "name": "stop_service", "copy_data", "write_settings", "start_service"
  std::string Status;   // "status": "pending", "running", "succeeded" or "failed"
  std::string Message;  // "message", omitted when empty: the step's error
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationStep& s);

// How far the copy has come.
struct MigrationProgress {
  uint64_t TotalBytes = 0;   // "totalBytes": the data-root's size measured by the preflight
  uint64_t CopiedBytes = 0;  // "copiedBytes"
  uint64_t CopiedFiles = 0;  // "copiedFiles": files and links written
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationProgress& p);

// The whole state of the latest migration.
struct MigrationStatus {
  bool Running = false;        // "running"
  bool Supported = false;      // "supported": a migration was started here or a status restored
  std::string Status = "idle"; // "status": "idle", "running", "succeeded", "failed", "interrupted"
  std::string Source;          // "source", omitted when empty
  std::string Target;          // "target", omitted when empty
  std::string StartedAt;       // "startedAt", omitted when empty (RFC 3339, local time)
  std::string FinishedAt;      // "finishedAt", omitted when empty
  std::string Error;           // "error", omitted when empty
  std::string RecoveryAction;  // "recoveryAction", omitted when empty
  std::vector<MigrationStep> Steps;           // "steps", always the four
  std::optional<MigrationProgress> Progress;  // "progress", omitted while idle
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationStatus& s);

// The status record read back from its JSON (keys matched exactly, then
// ignoring case; unknown keys ignored); a value of the wrong type is an error.
Result<MigrationStatus> parseMigrationStatus(const boost::json::value& v);

// The four steps, "pending".
std::vector<MigrationStep> pendingSteps();

// What the user should check after an interrupted migration, chosen from the
// step statuses.
std::string recoveryAction(const std::vector<MigrationStep>& steps);

inline constexpr std::string_view kInterruptedText = "storage migration was interrupted before completion";

}  // namespace bk::storage
