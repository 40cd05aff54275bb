// The Docker service, mirror and settings endpoints: each makes one call of
// the platform adapter under its own deadline and answers with the envelope.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/api/response.h"
#include "common/json.h"
#include "common/strings.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "services/platform/adapter.h"

namespace bk::handlers {
namespace {

using std::chrono::seconds;

// Both lists are optional, so an absent or null key stays distinct from an empty list when it
// reaches the adapter.
struct mirrorsRequest {
  std::optional<std::vector<std::string>> Mirrors;             // "mirrors"; absent or null: unset
  std::optional<std::vector<std::string>> InsecureRegistries;  // "insecureRegistries"
};

// The body is decoded as an object, then the two keys are read. The first key of the wrong type
// ends the decode with its error.
Result<mirrorsRequest> decodeMirrorsRequest(const http::Exchange& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return Fail(body.error());
  mirrorsRequest r;
  if (auto st = json::Read(*body, "mirrors", r.Mirrors); !st) return Fail(st.error());
  if (auto st = json::Read(*body, "insecureRegistries", r.InsecureRegistries); !st) return Fail(st.error());
  return r;
}

// Keys missing from the body keep the defaults of platform::Settings, so the adapter receives
// defaults, not the current values, for them.
Result<platform::Settings> decodeSettingsRequest(const http::Exchange& x) {
  auto body = DecodeObjectBody(x);
  if (!body) return Fail(body.error());
  platform::Settings s;
  if (auto st = json::Read(*body, "dataRoot", s.DataRoot); !st) return Fail(st.error());
  if (auto st = json::Read(*body, "autoStart", s.AutoStart); !st) return Fail(st.error());
  if (auto st = json::Read(*body, "supported", s.Supported); !st) return Fail(st.error());
  if (auto st = json::Read(*body, "message", s.Message); !st) return Fail(st.error());
  return s;
}


}  // namespace

void DockerHandler::ServiceStatus(X& x) {
  // Each handler sets its own deadline. Starting, stopping and reloading get 30 s, the reads 10 s,
  // the updates 15 s and the preset list 5 s.
  CallContext ctx(x, seconds(10));
  auto st = platform->Status(ctx.get());
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, st->ToJSON());
}

void DockerHandler::StartDockerService(X& x) {
  CallContext ctx(x, seconds(30));
  if (auto st = platform->Start(ctx.get()); !st) return api::Error(x, 500, st.error());
  // Answers running true whenever Start returns success, whatever the service's state was before.
  api::Success(x, Single("running", true));
}

void DockerHandler::StopDockerService(X& x) {
  CallContext ctx(x, seconds(30));
  if (auto st = platform->Stop(ctx.get()); !st) return api::Error(x, 500, st.error());
  api::Success(x, Single("running", false));
}

void DockerHandler::GetMirrors(X& x) {
  CallContext ctx(x, seconds(10));
  auto got = platform->GetMirrors(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, got->ToJSON());
}

// Decoding comes before the context. Unlike the reads, which answer 500, both a bad body and a
// refusal by the adapter are answered 400 here.
void DockerHandler::SetMirrors(X& x) {
  auto req = decodeMirrorsRequest(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, seconds(15));
  auto got = platform->SetMirrors(ctx.get(), req->Mirrors, req->InsecureRegistries);
  if (!got) return api::Error(x, 400, got.error());
  api::Success(x, got->ToJSON());
}

void DockerHandler::ReloadConfig(X& x) {
  CallContext ctx(x, seconds(30));
  // A failed reload is answered 400 too, not 500.
  if (auto st = platform->Reload(ctx.get()); !st) return api::Error(x, 400, st.error());
  api::Success(x, Single("reloaded", true));
}

void DockerHandler::PresetMirrors(X& x) {
  CallContext ctx(x, seconds(5));
  auto got = platform->PresetMirrors(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  // The array is built from each mirror's ToJSON in the adapter's order; an empty list answers [].
  boost::json::array list;
  for (const auto& m : *got) list.push_back(m.ToJSON());
  api::Success(x, std::move(list));
}

void DockerHandler::GetSettings(X& x) {
  CallContext ctx(x, seconds(10));
  auto got = platform->GetSettings(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, got->ToJSON());
}

// Follows the SetMirrors pattern: 400 for a bad body and for a refusal by the adapter, and on
// success the settings the adapter returns.
void DockerHandler::SetSettings(X& x) {
  auto req = decodeSettingsRequest(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, seconds(15));
  auto got = platform->SetSettings(ctx.get(), *req);
  if (!got) return api::Error(x, 400, got.error());
  api::Success(x, got->ToJSON());
}

}  // namespace bk::handlers
