// The container operations of the engine service, logs included.
#include "services/docker/engine.h"

#include "base/json.h"
#include "base/strings.h"
#include "services/docker/engine_calls.h"

namespace bk::docker {
namespace {

using boost::json::object;
using boost::json::value;

// The id is passed through Segment as one path segment; rest such as "/json" is appended
// unchanged.
std::string ContainerPath(const std::string& id, std::string_view rest = "") {
  return "/containers/" + Segment(id) + std::string(rest);
}

Query LogQuery(const std::string& tail, const std::string& since, const std::string& until, bool timestamps,
               bool follow) {
  // Both stdout and stderr are always requested, and tail is always sent last. For example, tail
  // "50" with timestamps gives stdout, stderr, timestamps, tail.
  Query q{{"stdout", "1"}, {"stderr", "1"}};
  if (!since.empty()) q.emplace_back("since", since);
  if (!until.empty()) q.emplace_back("until", until);
  if (timestamps) q.emplace_back("timestamps", "1");
  if (follow) q.emplace_back("follow", "1");
  q.emplace_back("tail", tail);
  return q;
}

// A container's log as the Engine streams it.
struct LogStream {
  // The stream keeps the client it was opened with, next to the body that owns the connection.
  std::unique_ptr<EngineClient> client;
  bool tty = false;  // the container has a TTY: its log is not multiplexed
  std::unique_ptr<ResponseBody> body;
};

// Opens the client, inspects the container (a missing one is the Engine's
// error) and asks for its log.
Result<LogStream> OpenLogs(const ContextPtr& ctx, const std::string& id, const Query& q) {
  LogStream s;
  // OpenLogs opens its own client rather than taking one from the caller.
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  s.client = std::move(*c);
  // The container is inspected first because its Config.Tty decides how the log bytes are framed.
  // A missing container fails here, before any stream is opened.
  auto doc = CallForObject(*s.client, ctx, "GET", ContainerPath(id, "/json"));
  if (!doc) return Fail(doc.error());
  const object* cfg = json::GetObject(*doc, "Config");
  // A missing Config object or Tty field counts as no TTY.
  s.tty = cfg && json::GetBool(*cfg, "Tty");
  auto body = s.client->Stream(ctx, "GET", ContainerPath(id, "/logs"), q);
  if (!body) return Fail(body.error());
  s.body = std::move(*body);
  return s;
}

}  // namespace

// ---- containers ----

Result<std::vector<Container>> Engine::ListContainers(const ContextPtr& ctx, bool all) {
  // There is one lists_ entry for each value of all. The lambda does the fetch with the context c
  // that it is given and connects on its own.
  return lists_[all ? 1 : 0].Get(ctx, [all](const ContextPtr& c) -> Result<std::vector<Container>> {
    auto client = Connect(c);
    if (!client) return Fail(client.error());
    Query q;
    if (all) q.emplace_back("all", "1");
    auto list = GetList(**client, c, "/containers/json", q);
    if (!list) return Fail(list.error());
    return MapEach(*list, mapContainer);
  });
}

Result<ContainerDetail> Engine::InspectContainer(const ContextPtr& ctx, const std::string& id) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto doc = CallForObject(**c, ctx, "GET", ContainerPath(id, "/json"));
  if (!doc) return Fail(doc.error());
  return mapContainerDetail(*doc);
}

Result<object> Engine::CreateContainer(const ContextPtr& ctx, const CreateContainerRequest& req) {
  // A name that is empty or only spaces is refused before any connection is made.
  if (str::TrimSpace(req.Image).empty()) return Fail("image is required", ErrorKind::kInvalid);
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  Query q;
  // The name goes in the query, not the JSON body; an empty name leaves the query empty.
  if (!req.Name.empty()) q.emplace_back("name", req.Name);
  value body = buildCreateBody(req);
  auto doc = CallForObject(**c, ctx, "POST", "/containers/create", q, &body);
  if (!doc) return Fail(doc.error());
  object o;
  o["id"] = json::GetString(*doc, "Id");
  // Only the Engine's Id is returned, under the lower-case key "id".
  return o;
}

bk::Status Engine::StartContainer(const ContextPtr& ctx, const std::string& id) {
  return ConnectAndCall(ctx, "POST", ContainerPath(id, "/start"));
}

bk::Status Engine::StopContainer(const ContextPtr& ctx, const std::string& id) {
  // Stop and restart both send t=10, the Engine's wait before it kills the container.
  return ConnectAndCall(ctx, "POST", ContainerPath(id, "/stop"), {{"t", "10"}});
}

bk::Status Engine::RestartContainer(const ContextPtr& ctx, const std::string& id) {
  return ConnectAndCall(ctx, "POST", ContainerPath(id, "/restart"), {{"t", "10"}});
}

bk::Status Engine::PauseContainer(const ContextPtr& ctx, const std::string& id) {
  return ConnectAndCall(ctx, "POST", ContainerPath(id, "/pause"));
}

bk::Status Engine::UnpauseContainer(const ContextPtr& ctx, const std::string& id) {
  return ConnectAndCall(ctx, "POST", ContainerPath(id, "/unpause"));
}

bk::Status Engine::RemoveContainer(const ContextPtr& ctx, const std::string& id, bool force) {
  Query q;
  // force is sent only when it is set; otherwise the query is empty.
  if (force) q.emplace_back("force", "1");
  return ConnectAndCall(ctx, "DELETE", ContainerPath(id), q);
}

// ---- logs ----

bk::Status Engine::ContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                                  const std::string& since, const std::string& until, bool timestamps, bool follow,
                                  const ChunkSink& sink) {
  // An empty tail means "200" here; the follow stream below uses "100".
  auto logs = OpenLogs(ctx, id, LogQuery(tail.empty() ? "200" : tail, since, until, timestamps, follow));
  if (!logs) return Fail(logs.error());
  // A TTY log is raw bytes and is copied as it is. Otherwise its frames are split, and here both
  // stdout and stderr go to the same sink.
  return logs->tty ? CopyStream(*logs->body, sink) : Demultiplex(*logs->body, sink, sink);
}

bk::Status Engine::StreamContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                                        const std::string& since, const std::string& until, bool timestamps,
                                        const LogCallback& cb, const std::function<void()>& before_wait) {
  auto logs = OpenLogs(ctx, id, LogQuery(tail.empty() ? "100" : tail, since, until, timestamps, true));
  if (!logs) return Fail(logs.error());
  // Each LogLineWriter labels its lines as stdout or stderr. The sinks below feed the writers and
  // never fail.
  LogLineWriter out("stdout", cb);
  LogLineWriter err("stderr", cb);
  ChunkSink to_out = [&out](std::string_view chunk) -> bk::Status {
    out.Write(chunk);
    return {};
  };
  ChunkSink to_err = [&err](std::string_view chunk) -> bk::Status {
    err.Write(chunk);
    return {};
  };
  // Installed before reading starts, so the hook runs each time the follow stream waits on the
  // Engine.
  if (before_wait) logs->body->SetBeforeWait(before_wait);
  bk::Status st = logs->tty ? CopyStream(*logs->body, to_out) : Demultiplex(*logs->body, to_out, to_err);
  // Flushing hands out any last line that had no newline yet, on success and on failure alike.
  out.Flush();
  err.Flush();
  // The hook runs once more after the stream ends, before the connection is closed.
  if (before_wait) before_wait();
  logs->body->Close();
  if (!st) {
    // When the caller's context has ended, its error ("context canceled" or "deadline exceeded")
    // is returned instead of the read error it caused.
    if (auto e = ctx->Err()) return Fail(*e);
    return st;
  }
  return {};
}

}  // namespace bk::docker
