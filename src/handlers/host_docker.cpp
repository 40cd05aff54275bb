/*
 * Host Docker service endpoints. Each opens a call context with its own deadline, makes one
 * platform adapter call and wraps the result in the envelope. Reads that fail answer 500, while
 * the writes (mirrors, reload, settings) answer 400 with the adapter's text. Bodies are decoded
 * before the context is opened, so a malformed body answers 400 without reaching the adapter.
 * Start and stop answer only a fixed running flag.
 */
#include "handlers/host_docker.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "services/platform/adapter.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kServiceStatusTimeout = 10s;
constexpr auto kStartDockerServiceTimeout = 30s;
constexpr auto kStopDockerServiceTimeout = 30s;
constexpr auto kGetMirrorsTimeout = 10s;
constexpr auto kSetMirrorsTimeout = 15s;
constexpr auto kReloadConfigTimeout = 30s;
constexpr auto kPresetMirrorsTimeout = 5s;
constexpr auto kGetSettingsTimeout = 10s;
constexpr auto kSetSettingsTimeout = 15s;
// Used by InterfaceLanguage, which has no error path: it returns whatever the adapter gives within
// this time.
constexpr auto kInterfaceLanguageTimeout = 5s;

}  // namespace

std::string HostDockerHandler::InterfaceLanguage(X& x) {
  CallContext ctx(x, kInterfaceLanguageTimeout);
  // Writes nothing to the exchange; the context is used only for its deadline.
  return adapter_.InterfaceLanguage(ctx.get());
}

void HostDockerHandler::ServiceStatus(X& x) {
  CallContext ctx(x, kServiceStatusTimeout);
  auto st = adapter_.Status(ctx.get());
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, boost::json::value_from(*st));
}

void HostDockerHandler::StartDockerService(X& x) {
  CallContext ctx(x, kStartDockerServiceTimeout);
  if (auto st = adapter_.Start(ctx.get()); !st) return api::Error(x, 500, st.error());
  // The answer is fixed once Start succeeds; the service state is not read again.
  api::Success(x, Single("running", true));
}

void HostDockerHandler::StopDockerService(X& x) {
  CallContext ctx(x, kStopDockerServiceTimeout);
  if (auto st = adapter_.Stop(ctx.get()); !st) return api::Error(x, 500, st.error());
  api::Success(x, Single("running", false));
}

void HostDockerHandler::GetMirrors(X& x) {
  CallContext ctx(x, kGetMirrorsTimeout);
  auto got = adapter_.GetMirrors(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, boost::json::value_from(*got));
}

void HostDockerHandler::SetMirrors(X& x) {
  auto req = DecodeBody<MirrorsRequest>(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kSetMirrorsTimeout);
  auto got = adapter_.SetMirrors(ctx.get(), req->Mirrors, req->InsecureRegistries);
  // A rejected mirror list answers 400, as a bad request rather than a server fault.
  if (!got) return api::Error(x, 400, got.error());
  api::Success(x, boost::json::value_from(*got));
}

void HostDockerHandler::ReloadConfig(X& x) {
  CallContext ctx(x, kReloadConfigTimeout);
  // A reload failure counts as 400, like the other writes.
  if (auto st = adapter_.Reload(ctx.get()); !st) return api::Error(x, 400, st.error());
  api::Success(x, Single("reloaded", true));
}

void HostDockerHandler::PresetMirrors(X& x) {
  CallContext ctx(x, kPresetMirrorsTimeout);
  auto got = adapter_.PresetMirrors(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, boost::json::value_from(*got));
}

void HostDockerHandler::GetSettings(X& x) {
  CallContext ctx(x, kGetSettingsTimeout);
  auto got = adapter_.GetSettings(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, boost::json::value_from(*got));
}

void HostDockerHandler::SetSettings(X& x) {
  auto req = DecodeBody<platform::Settings>(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kSetSettingsTimeout);
  auto got = adapter_.SetSettings(ctx.get(), *req);
  if (!got) return api::Error(x, 400, got.error());
  api::Success(x, boost::json::value_from(*got));
}

}  // namespace bk::handlers
