#include "handlers/compose.h"

#include <chrono>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "base/json.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "http/event_stream.h"
#include "services/compose/action.h"
#include "services/compose/actions.h"
#include "services/compose/build.h"
#include "services/compose/project.h"
#include "services/compose/runner.h"
#include "services/compose/runtime.h"
#include "services/compose/store.h"
#include "services/compose/validate.h"

namespace bk::handlers {

namespace {

using namespace std::chrono_literals;

constexpr auto kComposeTimeout = 10s;   // reads and writes of the store, listing
constexpr auto kActionTimeout = 120s;   // start, stop, restart, delete
constexpr auto kLogsTimeout = 30s;      // reading logs (not following)
constexpr auto kTaskStreamTick = 250ms;  // build and action streams look again at least this often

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
  api::Success(x, boost::json::value_from(out.result));
}

using Action = compose::CommandOutcome (compose::Runtime::*)(const ContextPtr&, const std::string&);

// composeAction: the start, stop and restart endpoints.
void composeAction(http::Exchange& x, compose::Runtime& runtime, Action action) {
  CallContext ctx(x, kActionTimeout);
  answer(x, (runtime.*action)(ctx.get(), x.Param("name")));
}

// Where a pass of a task stream puts the task's state.
enum class StatusAt {
  kFirst,  // builds: state, then the new lines (a finished task: its state, then every kept line)
  kLast,   // actions: the new lines, then the state, so the stream always ends with the final state
};

// The build and action streams: on every pass a "status" event with the
// task's state and a "line" event per new output line, until the task has
// finished (the last pass carries the final state and the last lines).
void streamTask(http::Exchange& x, const compose::TaskManager& tasks, const std::string& id,
                const std::shared_ptr<const compose::DoneSignal>& done, StatusAt at) {
  ContextPtr ctx = RequestContext(x);
  http::EventStream stream(x);
  int64_t last = 0;
  for (;;) {
    auto got = tasks.EventsAfter(id, last);
    if (!got) {
      stream.SendError(got.error().message);
      return;
    }
    // The status and every line since the last look go out as one write.
    auto status = boost::json::value_from(got->status);
    if (at == StatusAt::kFirst && !stream.Add("status", status)) return;
    for (const auto& e : got->events) {
      last = e.Sequence;
      if (!stream.Add("line", boost::json::value_from(e))) return;
    }
    if (at == StatusAt::kLast && !stream.Add("status", status)) return;
    if (!stream.Flush() || got->finished) return;
    done->WaitFor(kTaskStreamTick, ctx);
    if (ctx->Done()) return;
  }
}

// An unknown build task or action is 404; anything else 500.
int taskErrorStatus(const Error& e) { return e.Is(ErrorKind::kNotFound) ? 404 : 500; }

// The action task named by the query "taskId", which must be one of the
// project :name; without "taskId", the project's newest action.
Result<std::string> actionTaskId(http::Exchange& x, const compose::ActionManager& actions) {
  std::string project = str::TrimSpace(x.Param("name"));
  std::string id = x.req.QueryOr("taskId", "");
  if (id.empty()) return actions.Latest(project);
  auto task = actions.Snapshot(id);
  if (!task) return Fail(task.error());
  if (task->ProjectName != project) return Fail("compose action not found", ErrorKind::kNotFound);
  return id;
}

}  // namespace

void ComposeHandler::ListComposeProjects(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto list = runtime_.ListProjects(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void ComposeHandler::CreateComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  auto p = store_.Create(ctx.get(), req->Name, req->YAML, req->Env, req->PrimaryFile, req->Files);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, boost::json::value_from(*p));
}

void ComposeHandler::ImportComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto body = json::Parse(x.req.body);
  if (!body) return api::Error(x, 400, body.error());
  auto req = compose::ParseImportRequest(*body);
  if (!req) return api::Error(x, 400, req.error());
  auto p = store_.Import(ctx.get(), req->Name, req->Path);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, boost::json::value_from(*p));
}

void ComposeHandler::ValidateComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  compose::ValidationResult r = compose::ValidateYAML(req->YAML, ctx.get());
  if (!r.Valid) return api::ErrorMessage(x, 400, r.Message);
  api::Success(x, boost::json::value_from(r));
}

void ComposeHandler::GetComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto p = store_.Get(ctx.get(), x.Param("name"));
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, boost::json::value_from(*p));
}

void ComposeHandler::UpdateComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = upsertBody(x);
  if (!req) return api::Error(x, 400, req.error());
  auto p = store_.Update(ctx.get(), x.Param("name"), *req);
  if (!p) return api::Error(x, 500, p.error());
  api::Success(x, boost::json::value_from(*p));
}

void ComposeHandler::DeleteComposeProject(X& x) {
  CallContext ctx(x, kActionTimeout);
  bool volumes = x.req.QueryOr("deleteVolumes", "false") == "true";
  answer(x, runtime_.Delete(ctx.get(), x.Param("name"), volumes));
}

void ComposeHandler::StartComposeProject(X& x) { composeAction(x, runtime_, &compose::Runtime::Start); }

void ComposeHandler::StopComposeProject(X& x) { composeAction(x, runtime_, &compose::Runtime::Stop); }

void ComposeHandler::RestartComposeProject(X& x) {
  bool recreate = x.req.QueryOr("recreate", "false") == "true";
  composeAction(x, runtime_, recreate ? &compose::Runtime::Recreate : &compose::Runtime::Restart);
}

void ComposeHandler::BuildComposeProject(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto task = builds_.Start(ctx.get(), x.Param("name"));
  if (!task) return api::Error(x, 500, task.error());
  api::Success(x, boost::json::value_from(*task));
}

void ComposeHandler::StreamComposeBuild(X& x) {
  std::string id = x.req.QueryOr("taskId", "");
  auto done = builds_.Done(id);
  if (!done) return api::Error(x, 404, done.error());
  streamTask(x, builds_, id, *done, StatusAt::kFirst);
}

void ComposeHandler::StopComposeBuild(X& x) {
  auto task = builds_.Stop(x.req.QueryOr("taskId", ""));
  if (!task) return api::Error(x, taskErrorStatus(task.error()), task.error());
  api::Success(x, boost::json::value_from(*task));
}

void ComposeHandler::StartComposeAction(X& x) {
  CallContext ctx(x, kComposeTimeout);
  auto req = DecodeBody<ComposeActionRequest>(x);
  if (!req) return api::Error(x, 400, req.error());
  auto action = compose::ParseAction(req->Action);
  if (!action) return api::Error(x, 400, action.error());
  auto task = actions_.Start(ctx.get(), x.Param("name"), *action);
  if (!task) return api::Error(x, task.error().Is(ErrorKind::kConflict) ? 409 : 500, task.error());
  api::Success(x, boost::json::value_from(*task));
}

void ComposeHandler::StreamComposeAction(X& x) {
  auto id = actionTaskId(x, actions_);
  if (!id) return api::Error(x, taskErrorStatus(id.error()), id.error());
  auto done = actions_.Done(*id);
  if (!done) return api::Error(x, taskErrorStatus(done.error()), done.error());
  streamTask(x, actions_, *id, *done, StatusAt::kLast);
}

void ComposeHandler::StopComposeAction(X& x) {
  auto id = actionTaskId(x, actions_);
  if (!id) return api::Error(x, taskErrorStatus(id.error()), id.error());
  auto task = actions_.Stop(*id);
  if (!task) return api::Error(x, taskErrorStatus(task.error()), task.error());
  api::Success(x, boost::json::value_from(*task));
}

void ComposeHandler::GetComposeLogs(X& x) {
  CallContext ctx(x, kLogsTimeout);
  LogOptions o = composeLogOptions(x, "200");
  answer(x, runtime_.Logs(ctx.get(), x.Param("name"), o.service, o.tail, o.since, o.timestamps, false));
}

// composeStream: the followed log stream. Lines arrive from the two reader
// threads of the command; EventStream keeps events whole, and the lines that
// arrived together go out in one write.
void ComposeHandler::StreamComposeLogs(X& x) {
  http::EventStream stream(x);
  x.res.Flush();  // the client sees the stream open even while the project is silent
  ContextPtr ctx = RequestContext(x);
  LogOptions o = composeLogOptions(x, "100");
  Status st = runtime_.StreamLogs(
      ctx, x.Param("name"), o.service, o.tail, o.since, o.timestamps,
      [&stream](const compose::StreamEvent& e) { stream.Add("line", boost::json::value_from(e)); },
      [&stream] { stream.Flush(); });
  if (!st && !ctx->Done()) stream.SendError(st.error().message);
}

}  // namespace bk::handlers
