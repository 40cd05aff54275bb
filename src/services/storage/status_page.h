// The storage overview: the adapter's data-root, its diagnosis, the
// migration state and, when a target is given, the preflight of that target
// merged with the adapter's own check of it.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "base/error.h"
#include "services/platform/adapter.h"
#include "services/storage/diagnostics.h"
#include "services/storage/migration.h"
#include "services/storage/preflight.h"

namespace bk::storage {

struct StoragePage {
  std::string DataRoot;             // "dataRoot": as the adapter returned it
  std::string ManagerDataDir;       // "managerDataDir": the data directory
  bool DataDirConfigured = false;   // "dataDirConfigured"
  // "migrationSupported": the migration status's Supported; with a target,
  // whether a start would pass: the merged preflight is ready, the adapter
  // supports settings and a data-root is configured.
  bool MigrationSupported = false;
  bool MigrationRunning = false;    // "migrationRunning"
  MigrationStatus Migration;        // "migration"
  DataRootDiagnostics Diagnostics;  // "diagnostics"; also its "issues", "warnings", "recommendations"
  std::string Message;              // "message"
  std::optional<PreflightResult> Preflight;  // "preflight", only when a target was given
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StoragePage& p);

// Builds the page. Fails only when the adapter cannot read its settings; a
// failing candidate listing becomes a warning of the diagnosis, a failing
// target check a warning of the preflight. The target is trimmed; blank
// means none. Sizes the whole data-root when a target is given.
Result<StoragePage> BuildStoragePage(const ContextPtr& ctx, platform::Adapter& adapter,
                                     const MigrationManager& migrations, const std::string& data_dir,
                                     const std::string& target);

// ---- helpers, exposed for tests ----
namespace internal {

// Adds the adapter's verdict on the target to the preflight: a failed check
// becomes the warning "Storage target platform validation failed: <error>";
// a supported check adds its issues and warnings and clears Ready unless
// both were ready and no issue remains; an unsupported check adds nothing.
void mergeTargetCheck(PreflightResult& preflight, const Result<platform::StorageTargetCheck>& check);

}  // namespace internal

}  // namespace bk::storage
