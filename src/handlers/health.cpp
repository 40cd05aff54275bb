#include "handlers/health.h"

#include <chrono>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "base/json.h"
#include "base/strings.h"
#include "handlers/common.h"
#include "services/compose/runner.h"
#include "services/docker/service.h"
#include "services/platform/adapter.h"
#include "services/storage/diagnostics.h"
#include "services/storage/migration.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusTimeout = 5s;
constexpr auto kInfoTimeout = 10s;
constexpr auto kHealthTimeout = 5s;  // all calls of one report together

// An operation's error text, or "" when it succeeded.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// One check; keys in alphabetical order.
boost::json::object check(std::string_view id, std::string_view label, bool ok, std::string_view message,
                          std::string_view action) {
  boost::json::object o;
  o["action"] = action;
  o["id"] = id;
  o["label"] = label;
  o["message"] = str::TrimSpace(message);
  o["status"] = ok ? "ok" : "error";
  return o;
}

}  // namespace

HealthHandler::HealthHandler(docker::Service& docker, platform::Adapter& adapter,
                             storage::MigrationManager& migrations, std::string data_dir)
    : docker_(docker), adapter_(adapter), migrations_(migrations), data_dir_(str::TrimSpace(data_dir)) {}

void HealthHandler::CheckDockerStatus(X& x) {
  CallContext ctx(x, kStatusTimeout);
  api::Success(x, docker_.Status(ctx.get()));
}

void HealthHandler::GetDockerInfo(X& x) {
  CallContext ctx(x, kInfoTimeout);
  auto info = docker_.Info(ctx.get());
  if (!info) return api::Error(x, 500, info.error());
  api::Success(x, std::move(*info));
}

void HealthHandler::Healthz(X& x) {
  CallContext call(x, kHealthTimeout);
  const ContextPtr& ctx = call.get();

  // An unreachable Engine is not running, for the reason the connection gives.
  auto engine = docker_.Reachable(ctx);
  const bool engine_running = engine.has_value();
  const std::string engine_error = engine ? std::string() : engine.error().message;

  auto service = adapter_.Status(ctx);
  auto settings = adapter_.GetSettings(ctx);
  auto mirrors = adapter_.GetMirrors(ctx);
  auto candidates = adapter_.StorageCandidates(ctx);
  auto [compose_ok, compose_message] = compose::CheckComposeCLI(ctx);
  storage::MigrationStatus migration = migrations_.Status();

  platform::StorageCandidates listed;
  if (candidates) {
    listed = std::move(*candidates);
  } else {
    listed.Message = candidates.error().message;
  }
  const platform::Status st = service.value_or(platform::Status{});
  const platform::Settings set = settings.value_or(platform::Settings{});
  const platform::MirrorConfig mir = mirrors.value_or(platform::MirrorConfig{});
  // An unset data-root is the Engine's default, which the Engine names.
  std::string engine_root;
  if (str::TrimSpace(set.DataRoot).empty() && engine_running) {
    if (auto info = docker_.Info(ctx)) engine_root = json::GetString(*info, "dockerRootDir");
  }
  storage::DataRootDiagnostics diagnostics = storage::DiagnoseDataRoot(set.DataRoot, data_dir_, listed, engine_root);

  const std::string service_message = str::FirstNonEmpty({st.Message, errorText(service)});
  std::vector<std::string> findings = diagnostics.Issues;
  findings.insert(findings.end(), diagnostics.Warnings.begin(), diagnostics.Warnings.end());

  boost::json::array checks;
  checks.push_back(check("docker-api", "Docker API", engine_running && engine_error.empty(), engine_error,
                         "start-service"));
  checks.push_back(check("service-adapter", "Docker service adapter", service && st.Available, service_message,
                         "service-settings"));
  checks.push_back(check("service-running", "Docker service running", st.Running, service_message,
                         "start-service"));
  checks.push_back(check("settings", "Docker settings", settings && set.Supported,
                         str::FirstNonEmpty({set.Message, errorText(settings)}), "settings"));
  checks.push_back(check("data-root", "Docker data-root", diagnostics.Issues.empty(), str::Join(findings, "; "),
                         "storage"));
  checks.push_back(check("registry-mirrors", "Registry mirror config", mirrors && mir.Supported,
                         str::FirstNonEmpty({mir.Message, errorText(mirrors)}), "mirrors"));

  boost::json::object compose;
  compose["available"] = compose_ok;
  compose["message"] = compose_message;
  boost::json::object docker;
  docker["message"] = engine_error;
  docker["running"] = engine_running;
  boost::json::object platform;
  platform["adapter"] = st.Adapter;
  platform["available"] = st.Available;
  platform["message"] = service_message;
  platform["running"] = st.Running;
  boost::json::object storage;
  storage["diagnostics"] = boost::json::value_from(diagnostics);
  storage["managerDataDir"] = data_dir_;
  storage["migration"] = boost::json::value_from(migration);

  // Keys in alphabetical order.
  boost::json::object data;
  data["checks"] = std::move(checks);
  data["compose"] = std::move(compose);
  data["docker"] = std::move(docker);
  data["healthy"] = engine_running && engine_error.empty() && service.has_value() && st.Available;
  data["platform"] = std::move(platform);
  data["storage"] = std::move(storage);
  api::Success(x, std::move(data));
}

}  // namespace bk::handlers
