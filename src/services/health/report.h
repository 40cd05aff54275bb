// The environment health report: whether the Engine answers, the host's
// Docker service through the platform adapter, its settings and registry
// mirrors, the docker CLI with its compose plugin, the data-root diagnosis
// and the migration state, plus six named checks for the front end.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "services/platform/adapter.h"
#include "services/storage/diagnostics.h"
#include "services/storage/migration.h"

namespace bk::docker { class Engine; }

namespace bk::health {

// One named check; "status" is "ok" or "error".
struct Check {
  std::string ID;       // "id"
  std::string Label;    // "label"
  bool Ok = false;      // "status"
  std::string Message;  // "message", trimmed
  std::string Action;   // "action": what the front end offers to fix it
};

struct Report {
  std::vector<Check> Checks;                 // "checks"
  bool ComposeAvailable = false;             // "compose": {"available", "message"}
  std::string ComposeMessage;
  bool EngineRunning = false;                // "docker": {"running", "message"}
  std::string EngineMessage;
  platform::ServiceState Service;            // "platform": {"adapter", "available", "running"}
  std::string ServiceMessage;                //   and "message"
  storage::DataRootDiagnostics Diagnostics;  // "storage": {"diagnostics",
  std::string ManagerDataDir;                //   "managerDataDir",
  storage::MigrationStatus Migration;        //   "migration"}
  bool Healthy = false;                      // "healthy": the Engine answers and the adapter is available
};
// Keys in alphabetical order.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Report& r);

// Builds the report within ctx. Never fails: every failure becomes part of
// the report. data_dir is the (trimmed) data directory of this manager.
Report BuildHealthReport(const ContextPtr& ctx, docker::Engine& docker, platform::Adapter& adapter,
                         const storage::MigrationManager& migrations, const std::string& data_dir);

}  // namespace bk::health
