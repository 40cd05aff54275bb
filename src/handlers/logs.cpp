#include "handlers/logs.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "http/event_stream.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kGetContainerLogsTimeout = 30s;

}  // namespace


void LogsHandler::GetContainerLogs(X& x) {
  if (QueryFlag(x, "follow")) {
    return api::ErrorMessage(x, 400, "follow log streaming is not supported by this endpoint yet");
  }
  CallContext ctx(x, kGetContainerLogsTimeout);
  // The text goes out as it is read: one request holds a fixed buffer
  // whatever the size of the log.
  api::StringEnvelope out(x);
  auto st = docker_.ContainerLogs(ctx.get(), x.Param("id"), x.req.QueryOr("tail", "200"),
                                  x.req.QueryOr("since", ""), x.req.QueryOr("until", ""),
                                  QueryFlag(x, "timestamps"), false, [&out](std::string_view piece) -> bk::Status {
                                    if (!out.Append(piece)) return Fail("the client went away");
                                    return {};
                                  });
  if (!st) return out.Fail(500, st.error());
  out.Finish();
}

void LogsHandler::StreamContainerLogs(X& x) {
  http::EventStream stream(x);
  x.res.Flush();  // the client sees the stream open before the Engine answers
  ContextPtr ctx = StreamContext(x);
  // Lines that arrived together go out in one write; a client that is gone
  // ends the Engine request at once.
  std::string data;
  auto on_line = [&](const docker::LogStreamEvent& e) {
    data.clear();
    docker::AppendJSON(data, e);
    if (!stream.AddJSON("log", data)) ctx->Cancel();
  };
  auto before_wait = [&] {
    if (!stream.Flush()) ctx->Cancel();
  };
  auto st = docker_.StreamContainerLogs(ctx, x.Param("id"), x.req.QueryOr("tail", "100"),
                                        x.req.QueryOr("since", ""), x.req.QueryOr("until", ""),
                                        QueryFlag(x, "timestamps"), on_line, before_wait);
  if (!st && !ctx->Done()) stream.SendError(st.error().message);
  ctx->Cancel();
}

}  // namespace bk::handlers
