/*
 * Builds the health report by asking the Engine, the platform adapter, the compose CLI check and
 * the migration manager, turning each failed call into message text instead of an error. The
 * adapter's Status, GetSettings, GetMirrors and StorageCandidates are all called before any result
 * is read, and failed ones fall back to default-constructed records. The data-root diagnosis
 * combines the adapter's data-root and candidates, and asks the Engine's Info only when that
 * data-root is blank. The six checks are then derived from these results, and tag_invoke writes
 * everything out.
 */
#include "services/health/report.h"

#include <tuple>

#include "base/json.h"
#include "base/strings.h"
#include "services/compose/runner.h"
#include "services/docker/engine.h"

namespace bk::health {
namespace {

// An operation's error text, or "" when it succeeded.
template <class T>
std::string errorText(const Result<T>& r) {
  // Success yields an empty string, which the str::FirstNonEmpty calls below pass over.
  return r ? std::string() : r.error().message;
}

Check check(std::string_view id, std::string_view label, bool ok, std::string_view message,
            std::string_view action) {
  // The message is trimmed here, so an error text ending in a line feed, for example, shows
  // without it.
  return Check{std::string(id), std::string(label), ok, std::string(str::TrimSpace(message)), std::string(action)};
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Report& r) {
  boost::json::array checks;
  for (const Check& c : r.Checks) {
    boost::json::object o;
    o["action"] = c.Action;
    o["id"] = c.ID;
    o["label"] = c.Label;
    o["message"] = c.Message;
    o["status"] = c.Ok ? "ok" : "error";
    checks.push_back(std::move(o));
  }
  boost::json::object compose;
  compose["available"] = r.ComposeAvailable;
  compose["message"] = r.ComposeMessage;
  boost::json::object docker;
  docker["message"] = r.EngineMessage;
  docker["running"] = r.EngineRunning;
  boost::json::object platform;
  platform["adapter"] = r.Service.Adapter;
  platform["available"] = r.Service.Available;
  platform["message"] = r.ServiceMessage;
  platform["running"] = r.Service.Running;
  boost::json::object storage;
  storage["diagnostics"] = boost::json::value_from(r.Diagnostics);
  storage["managerDataDir"] = r.ManagerDataDir;
  storage["migration"] = boost::json::value_from(r.Migration);

  boost::json::object o;
  o["checks"] = std::move(checks);
  o["compose"] = std::move(compose);
  o["docker"] = std::move(docker);
  o["healthy"] = r.Healthy;
  o["platform"] = std::move(platform);
  o["storage"] = std::move(storage);
  jv = std::move(o);
}

Report BuildHealthReport(const ContextPtr& ctx, docker::Engine& docker, platform::Adapter& adapter,
                         const storage::MigrationManager& migrations, const std::string& data_dir) {
  Report r;
  // An unreachable Engine is not running, for the reason the connection gives.
  auto engine = docker.Reachable(ctx);
  r.EngineRunning = engine.has_value();
  r.EngineMessage = errorText(engine);

  auto service = adapter.Status(ctx);
  auto settings = adapter.GetSettings(ctx);
  auto mirrors = adapter.GetMirrors(ctx);
  auto candidates = adapter.StorageCandidates(ctx);
  std::tie(r.ComposeAvailable, r.ComposeMessage) = compose::CheckComposeCLI(ctx);
  r.Migration = migrations.Status();
  r.ManagerDataDir = data_dir;

  platform::StorageCandidates listed;
  // When the candidates cannot be listed, the diagnosis still runs on an empty candidate set that
  // carries the error text as its Message.
  if (candidates) {
    listed = std::move(*candidates);
  } else {
    listed.Message = candidates.error().message;
  }
  // A failed Status leaves r.Service default-constructed. The adapter check and Healthy also test
  // service itself, but the running check reads r.Service.Running alone.
  r.Service = service.value_or(platform::ServiceState{});
  const platform::Settings set = settings.value_or(platform::Settings{});
  const platform::MirrorConfig mir = mirrors.value_or(platform::MirrorConfig{});
  // An unset data-root is the Engine's default, which the Engine names.
  std::string engine_root;
  // Info is asked only when the Engine answered; a failed Info leaves engine_root empty.
  if (str::TrimSpace(set.DataRoot).empty() && r.EngineRunning) {
    if (auto info = docker.Info(ctx)) engine_root = json::GetString(*info, "dockerRootDir");
  }
  r.Diagnostics = storage::DiagnoseDataRoot(set.DataRoot, data_dir, listed, engine_root);

  // The service's own message is preferred; the Status error text is used only when that message
  // is empty.
  r.ServiceMessage = str::FirstNonEmpty({r.Service.Message, errorText(service)});
  // Issues come first, then warnings, joined as "a; b" for one of each. Only issues make the
  // data-root check fail.
  std::vector<std::string> findings = r.Diagnostics.Issues;
  findings.insert(findings.end(), r.Diagnostics.Warnings.begin(), r.Diagnostics.Warnings.end());

  r.Checks.push_back(check("docker-api", "Docker API", r.EngineRunning, r.EngineMessage, "start-service"));
  r.Checks.push_back(check("service-adapter", "Docker service adapter", service && r.Service.Available,
                           r.ServiceMessage, "service-settings"));
  r.Checks.push_back(
      check("service-running", "Docker service running", r.Service.Running, r.ServiceMessage, "start-service"));
  // The settings and mirror checks fail both when the call failed and when the adapter reports the
  // feature unsupported, as Noop does for mirrors.
  r.Checks.push_back(check("settings", "Docker settings", settings && set.Supported,
                           str::FirstNonEmpty({set.Message, errorText(settings)}), "settings"));
  r.Checks.push_back(check("data-root", "Docker data-root", r.Diagnostics.Issues.empty(), str::Join(findings, "; "),
                           "storage"));
  r.Checks.push_back(check("registry-mirrors", "Registry mirror config", mirrors && mir.Supported,
                           str::FirstNonEmpty({mir.Message, errorText(mirrors)}), "mirrors"));
  // Failing settings, mirror, data-root, running or compose checks do not make the report
  // unhealthy.
  r.Healthy = r.EngineRunning && service.has_value() && r.Service.Available;
  return r;
}

}  // namespace bk::health
