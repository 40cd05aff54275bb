/*
 * Health endpoints: the Engine's status and summary, and the environment report that
 * BuildHealthReport assembles from the Engine, the platform adapter, the migration manager and the
 * data directory. Each endpoint runs under its own deadline.
 */
#include "handlers/health.h"

#include <chrono>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "base/strings.h"
#include "handlers/common.h"
#include "services/docker/engine.h"
#include "services/health/report.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusTimeout = 5s;
constexpr auto kInfoTimeout = 10s;
// One context is passed to every check of the report, so all of them share these 5 s.
constexpr auto kHealthTimeout = 5s;  // all calls of one report together

}  // namespace

HealthHandler::HealthHandler(docker::Engine& docker, platform::Adapter& adapter,
                             storage::MigrationManager& migrations, std::string data_dir)
    : docker_(docker), adapter_(adapter), migrations_(migrations), data_dir_(std::move(data_dir)) {}

void HealthHandler::CheckDockerStatus(X& x) {
  CallContext ctx(x, kStatusTimeout);
  // Status has no failure path here; its value is sent as the data.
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
  auto report = health::BuildHealthReport(call.get(), docker_, adapter_, migrations_, data_dir_);
  api::Success(x, boost::json::value_from(report));
}

}  // namespace bk::handlers
