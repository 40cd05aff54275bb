// Compose endpoints: thin wrappers over the compose store, runtime and build
// manager, and the two compose event streams (followed logs, build output).
#include <chrono>

#include <boost/json/object.hpp>

#include "common/api/response.h"
#include "common/json.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "handlers/stream.h"
#include "services/compose/build.h"
#include "services/compose/runtime.h"
#include "services/compose/store.h"
#include "services/compose/validate.h"

namespace bk::handlers {

namespace {

using namespace std::chrono_literals;

constexpr auto kComposeTimeout = 10s;   // reads and writes of the store, listing
constexpr auto kActionTimeout = 120s;   // start, stop, restart, delete
constexpr auto kLogsTimeout = 30s;      // reading logs (not following)
constexpr auto kBuildStreamTick = 250ms;

Result<compose::UpsertRequest> upsertBody(http::Exchange& x) {
  auto body = json::Parse(x.req.body);
  if (!body) return Fail(body.error());
  return compose::ParseUpsertRequest(*body);
}

struct LogOptions {
  std::string service, tail, since;
  bool timestamps = false;
};

// composeLogOptions: "service", "tail" (default given), "since",
// "timestamps" (on only for exactly "true").
LogOptions composeLogOptions(http::Exchange& x, std::string_view tail_default) {
  LogOptions o;
  o.service = x.req.QueryOr("service", "");
  o.tail = x.req.QueryOr("tail", tail_default);
  o.since = x.req.QueryOr("since", "");
  o.timestamps = x.req.QueryOr("timestamps", "false") == "true";
  return o;
}

void answer(http::Exchange& x, const compose::CommandOutcome& out) {
  if (!out.ok()) return api::Error(x, 500, *out.error);
  api::Success(x, compose::ToJSON(out.result));
}

using Action = compose::CommandOutcome (compose::Runtime::*)(const ContextPtr&, const std::string&);

// composeAction: the start, stop and restart endpoints.
void composeAction(http::Exchange& x, compose::Runtime& runtime, Action action) {
  CallContext ctx(x, kActionTimeout);
  answer(x, (runtime.*action)(ctx.get(), x.Param("name")));
}

}  // namespace

void DockerHandler::ListComposeProjects(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto list = runtime->ListProjects(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, compose::ToJSON(*list));
}

void DockerHandler::CreateComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  auto p = compose->Create(ctx.get(), req->Name, req->YAML, req->Env, req->PrimaryFile, req->Files);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, compose::ToJSON(*p));
}

void DockerHandler::ImportComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto body = json::Parse(x.req.body);
  if (!body) return api::Error(x, 400, body.error());
  auto req = compose::ParseImportRequest(*body);
  if (!req) return api::Error(x, 400, req.error());
  auto p = compose->Import(ctx.get(), req->Name, req->Path);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, compose::ToJSON(*p));
}

void DockerHandler::ValidateComposeProject(X& x) {
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  compose::ValidationResult r = compose::ValidateYAML(req->YAML);
  if (!r.Valid) return api::ErrorMessage(x, 400, r.Message);
  api::Success(x, compose::ToJSON(r));
}

void DockerHandler::GetComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto p = compose->Get(ctx.get(), x.Param("name"));
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, compose::ToJSON(*p));
}

void DockerHandler::UpdateComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  auto p = compose->Update(ctx.get(), x.Param("name"), *req);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, compose::ToJSON(*p));
}

void DockerHandler::DeleteComposeProject(X& x) {
  CallContext ctx(x, kActionTimeout);
  bool volumes = x.req.QueryOr("deleteVolumes", "false") == "true";
  answer(x, runtime->Delete(ctx.get(), x.Param("name"), volumes));
}

void DockerHandler::StartComposeProject(X& x) { composeAction(x, *runtime, &compose::Runtime::Start); }

void DockerHandler::StopComposeProject(X& x) { composeAction(x, *runtime, &compose::Runtime::Stop); }

void DockerHandler::RestartComposeProject(X& x) {
  bool recreate = x.req.QueryOr("recreate", "false") == "true";
  composeAction(x, *runtime, recreate ? &compose::Runtime::Recreate : &compose::Runtime::Restart);
}

void DockerHandler::BuildComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto task = builds->Start(ctx.get(), x.Param("name"));
  if (!task) return api::Error(x, 500, task.error());
  api::Success(x, compose::ToJSON(*task));
}

void DockerHandler::StreamComposeBuild(X& x) {
  std::string id = x.req.QueryOr("taskId", "");
  auto done = builds->Done(id);
  if (!done) return api::Error(x, 404, done.error());

  ContextPtr ctx = RequestContext(x);
  EventStream stream(x);
  int64_t last = 0;
  for (;;) {
    auto got = builds->EventsAfter(id, last);
    if (!got) {
      stream.SendError(got.error().message);
      return;
    }
    if (!stream.Send("status", compose::ToJSON(got->status))) return;
    for (const auto& e : got->events) {
      last = e.Sequence;
      if (!stream.Send("line", compose::ToJSON(e))) return;
    }
    if (got->finished) return;
    (*done)->WaitFor(kBuildStreamTick, ctx);
    if (ctx->Done()) return;
  }
}

void DockerHandler::StopComposeBuild(X& x) {
  auto task = builds->Stop(x.req.QueryOr("taskId", ""));
  if (!task) return api::Error(x, task.error().Is(ErrorKind::kNotFound) ? 404 : 500, task.error());
  api::Success(x, compose::ToJSON(*task));
}

void DockerHandler::GetComposeLogs(X& x) {
  CallContext ctx(x, kLogsTimeout);
  LogOptions o = composeLogOptions(x, "200");
  answer(x, runtime->Logs(ctx.get(), x.Param("name"), o.service, o.tail, o.since, o.timestamps, false));
}

// composeStream: the followed log stream. Lines arrive from the two reader
// threads of the command; EventStream writes one whole event at a time.
void DockerHandler::StreamComposeLogs(X& x) {
  EventStream stream(x);
  x.res.Flush();  // the client sees the stream open even while the project is silent
  ContextPtr ctx = RequestContext(x);
  LogOptions o = composeLogOptions(x, "100");
  Status st = runtime->StreamLogs(ctx, x.Param("name"), o.service, o.tail, o.since, o.timestamps,
                                  [&stream](const compose::StreamEvent& e) { stream.Send("line", compose::ToJSON(e)); });
  if (!st && !ctx->Done()) stream.SendError(st.error().message);
}

std::pair<bool, std::string> DockerHandler::composeHealth(const ContextPtr& ctx) const {
  return compose::CheckComposeCLI(ctx);
}

}  // namespace bk::handlers
