/*
 * Converts the migration records to and from JSON and holds the fixed step list and the recovery
 * advice. Writing emits keys in field order, leaving out empty text fields and an absent progress;
 * reading goes key by key through json::Read and returns the first error met, so a value of the
 * wrong type fails the whole record. pendingSteps and recoveryAction both work with the step names
 * the manager uses, in the order the steps run.
 */
#include "services/storage/migration_status.h"

#include <map>
#include <utility>

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::storage {
namespace {

// The order in which a migration runs its steps; pendingSteps lists them in this order.
constexpr const char* kStepNames[] = {"stop_service", "copy_data", "write_settings", "start_service"};

// A step that is not an object fails with kInvalid; each field read returns its error unchanged.
Result<MigrationStep> parseStep(const boost::json::value& v) {
  if (!v.is_object()) {
    return Fail(json::UnmarshalText(json::KindName(v), "migration step"), ErrorKind::kInvalid);
  }
  const auto& o = v.get_object();
  MigrationStep s;
  if (auto st = json::Read(o, "name", s.Name); !st) return Fail(st.error());
  if (auto st = json::Read(o, "status", s.Status); !st) return Fail(st.error());
  if (auto st = json::Read(o, "message", s.Message); !st) return Fail(st.error());
  return s;
}

Result<MigrationProgress> parseProgress(const boost::json::value& v) {
  if (!v.is_object()) {
    return Fail(json::UnmarshalText(json::KindName(v), "migration progress"), ErrorKind::kInvalid);
  }
  const auto& o = v.get_object();
  MigrationProgress p;
  if (auto st = json::Read(o, "totalBytes", p.TotalBytes); !st) return Fail(st.error());
  if (auto st = json::Read(o, "copiedBytes", p.CopiedBytes); !st) return Fail(st.error());
  if (auto st = json::Read(o, "copiedFiles", p.CopiedFiles); !st) return Fail(st.error());
  return p;
}

}  // namespace

// message is left out when empty, so a pending or succeeded step carries only name and status.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationStep& s) {
  boost::json::object o;
  o["name"] = s.Name;
  o["status"] = s.Status;
  json::PutOmitEmpty(o, "message", s.Message);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationProgress& p) {
  boost::json::object o;
  o["totalBytes"] = p.TotalBytes;
  o["copiedBytes"] = p.CopiedBytes;
  o["copiedFiles"] = p.CopiedFiles;
  jv = std::move(o);
}

// running, supported, status and steps are always written, even at their defaults; steps may be an
// empty array.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MigrationStatus& s) {
  boost::json::object o;
  o["running"] = s.Running;
  o["supported"] = s.Supported;
  o["status"] = s.Status;
  json::PutOmitEmpty(o, "source", s.Source);
  json::PutOmitEmpty(o, "target", s.Target);
  json::PutOmitEmpty(o, "startedAt", s.StartedAt);
  json::PutOmitEmpty(o, "finishedAt", s.FinishedAt);
  json::PutOmitEmpty(o, "error", s.Error);
  json::PutOmitEmpty(o, "recoveryAction", s.RecoveryAction);
  o["steps"] = boost::json::value_from(s.Steps);
  // Progress appears only once a migration has begun, since Start is what sets it.
  if (s.Progress) o["progress"] = boost::json::value_from(*s.Progress);
  jv = std::move(o);
}

Result<MigrationStatus> parseMigrationStatus(const boost::json::value& v) {
  if (!v.is_object()) {
    return Fail(json::UnmarshalText(json::KindName(v), "migration status"), ErrorKind::kInvalid);
  }
  const auto& o = v.get_object();
  MigrationStatus s;
  s.Steps.clear();
  // All text fields are read through one table of key and destination pairs, stopping at the first
  // error.
  const std::pair<const char*, std::string*> texts[] = {
      {"status", &s.Status},       {"source", &s.Source}, {"target", &s.Target},
      {"startedAt", &s.StartedAt}, {"finishedAt", &s.FinishedAt}, {"error", &s.Error},
      {"recoveryAction", &s.RecoveryAction}};
  for (const auto& [key, field] : texts) {
    if (auto st = json::Read(o, key, *field); !st) return Fail(st.error());
  }
  if (auto st = json::Read(o, "running", s.Running); !st) return Fail(st.error());
  if (auto st = json::Read(o, "supported", s.Supported); !st) return Fail(st.error());
  // An absent or null steps value leaves the list empty, which restore replaces with the four
  // pending steps; anything other than an array is an error.
  if (const auto* steps = json::Find(o, "steps"); steps && !steps->is_null()) {
    if (!steps->is_array()) {
      return Fail(json::UnmarshalText(json::KindName(*steps), "field \"steps\""),
                  ErrorKind::kInvalid);
    }
    for (const auto& item : steps->get_array()) {
      auto step = parseStep(item);
      if (!step) return Fail(step.error());
      s.Steps.push_back(std::move(*step));
    }
  }
  // An absent or null progress leaves Progress unset.
  if (const auto* progress = json::Find(o, "progress"); progress && !progress->is_null()) {
    auto p = parseProgress(*progress);
    if (!p) return Fail(p.error());
    s.Progress = *p;
  }
  return s;
}

std::vector<MigrationStep> pendingSteps() {
  std::vector<MigrationStep> steps;
  for (const char* name : kStepNames) steps.push_back({name, "pending", ""});
  return steps;
}

// The rules are tried in order and the first match wins. Stop succeeded and copy running gives the
// incomplete-copy text; stop and copy succeeded with write_settings pending gives the
// copy-complete text.
std::string recoveryAction(const std::vector<MigrationStep>& steps) {
  std::map<std::string, std::string> by_name;  // a later entry of a name wins
  for (const auto& s : steps) by_name[s.Name] = s.Status;
  // A name missing from the steps never matches any status.
  auto is = [&](const char* name, const char* status) {
    auto it = by_name.find(name);
    return it != by_name.end() && it->second == status;
  };
  // Settings were written but the service was not brought back, whatever happened before.
  if (is("write_settings", "succeeded") && !is("start_service", "succeeded")) {
    return "Docker data-root settings may already point to the target. Verify Docker settings and start the "
           "Docker service manually.";
  }
  if (is("copy_data", "succeeded") && !is("write_settings", "succeeded")) {
    return "Data copy appears complete but Docker settings were not updated. Verify target contents before "
           "restarting migration.";
  }
  if (is("copy_data", "running") || is("copy_data", "failed")) {
    return "Data copy may be incomplete. Keep the source data-root intact, inspect the target, and rerun "
           "migration only after cleanup or choosing a new empty target.";
  }
  if (is("stop_service", "succeeded")) {
    return "Docker may have been stopped before migration continued. Verify Docker service state and restart "
           "it if needed.";
  }
  // Reached when no step reached a telling state, for example when the stop itself was running or
  // failed.
  return "Review Docker service state, source data-root, and target directory before retrying migration.";
}

}  // namespace bk::storage
