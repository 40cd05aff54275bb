/*
 * Assembles the storage page from the adapter's settings, its candidate listing, the migration
 * manager's status and, for a non-blank target, the preflight merged with the adapter's target
 * check, and serializes it as JSON. BuildStoragePage reads the settings first, and that is the
 * only step whose failure fails the page; every other failure becomes a warning. mergeTargetCheck
 * folds the adapter's verdict into the preflight, using append so that Issues and Warnings stay
 * null until something is added to them.
 */
#include "services/storage/status_page.h"

#include "base/json.h"
#include "base/strings.h"

namespace bk::storage {
namespace {

constexpr const char* kPageMessage =
    "Docker data-root migration requires a passing target preflight and an adapter that supports Docker settings.";
constexpr const char* kNotReadyMessage = "Storage target preflight failed; migration is not ready.";

void append(std::optional<std::vector<std::string>>& to, const std::optional<std::vector<std::string>>& from) {
  // Leaves to untouched, null included, when there is nothing to add, so an empty list never
  // replaces null.
  if (!from || from->empty()) return;
  if (!to) to.emplace();
  to->insert(to->end(), from->begin(), from->end());
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StoragePage& p) {
  boost::json::object o;
  o["dataRoot"] = p.DataRoot;
  o["managerDataDir"] = p.ManagerDataDir;
  o["dataDirConfigured"] = p.DataDirConfigured;
  o["migrationSupported"] = p.MigrationSupported;
  o["migrationRunning"] = p.MigrationRunning;
  o["migration"] = boost::json::value_from(p.Migration);
  o["diagnostics"] = boost::json::value_from(p.Diagnostics);
  // The diagnosis's lists are repeated at the top level as well as inside "diagnostics".
  o["issues"] = json::StringList(p.Diagnostics.Issues);
  o["warnings"] = json::StringList(p.Diagnostics.Warnings);
  o["recommendations"] = json::StringList(p.Diagnostics.Recommendations);
  o["message"] = p.Message;
  if (p.Preflight) o["preflight"] = boost::json::value_from(*p.Preflight);
  jv = std::move(o);
}

namespace internal {

void mergeTargetCheck(PreflightResult& preflight, const Result<platform::StorageTargetCheck>& check) {
  // A failed check only adds a warning: Ready keeps the preflight's own verdict.
  if (!check) {
    if (!preflight.Warnings) preflight.Warnings.emplace();
    preflight.Warnings->push_back("Storage target platform validation failed: " + check.error().message);
    return;
  }
  if (!check->Supported) return;
  append(preflight.Issues, check->Issues);
  append(preflight.Warnings, check->Warnings);
  // For example, a ready preflight and a ready check that adds one issue end with Ready false; a
  // check can clear Ready but never set it.
  preflight.Ready = preflight.Ready && check->Ready && (!preflight.Issues || preflight.Issues->empty());
}

}  // namespace internal

Result<StoragePage> BuildStoragePage(const ContextPtr& ctx, platform::Adapter& adapter,
                                     const MigrationManager& migrations, const std::string& data_dir,
                                     const std::string& target) {
  auto settings = adapter.GetSettings(ctx);
  if (!settings) return Fail(settings.error());
  StoragePage page;
  page.Migration = migrations.Status();
  auto candidates = adapter.StorageCandidates(ctx);
  platform::StorageCandidates listed;
  // On a failed listing the diagnosis works on an empty candidate list, and the failure's warning
  // is added after diagnosing, at the end of its warnings.
  if (candidates) listed = std::move(*candidates);
  page.DataRoot = settings->DataRoot;
  page.ManagerDataDir = data_dir;
  page.DataDirConfigured = !page.ManagerDataDir.empty();
  page.Diagnostics = DiagnoseDataRoot(settings->DataRoot, page.ManagerDataDir, listed);
  if (!candidates) {
    page.Diagnostics.Warnings.push_back("Storage candidate diagnostics failed: " + candidates.error().message);
  }
  // Without a target the page reports the migration status as it is; a given target overrides this
  // below.
  page.MigrationSupported = page.Migration.Supported;
  page.MigrationRunning = page.Migration.Running;
  page.Message = kPageMessage;

  std::string t = str::TrimSpace(target);
  if (t.empty()) return page;
  PreflightResult pre = Preflight(t, settings->DataRoot, page.ManagerDataDir, migrations.probes(), ctx);
  internal::mergeTargetCheck(pre, adapter.ValidateStorageTarget(ctx, t, settings->DataRoot));
  // A ready target is not enough when the adapter cannot point the daemon
  // at it, or when there is no data-root to move: a start would be refused.
  page.MigrationSupported = pre.Ready && settings->Supported && !str::TrimSpace(settings->DataRoot).empty();
  if (!pre.Ready) page.Message = kNotReadyMessage;
  page.Preflight = std::move(pre);
  return page;
}

}  // namespace bk::storage
