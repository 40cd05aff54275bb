// The container terminal: a shell in a container over a WebSocket, and the
// audit log of its sessions.
//
// A session runs on the request thread, which pumps the browser's messages
// into the process's standard input, plus one output thread that sends the
// process's output to the browser. The session context's end (the 2-hour
// limit, or the client going away) closes both connections, which ends both
// pumps.
#include "handlers/terminal.h"

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>

#include <boost/json/array.hpp>

#include "common/api/response.h"
#include "common/http/websocket.h"
#include "common/log.h"
#include "common/strings.h"
#include "handlers/common.h"
#include "handlers/handler.h"
#include "services/docker/exec.h"
#include "services/docker/stdcopy.h"
#include "services/terminalaudit/store.h"

namespace bk::handlers {
namespace {

using terminalaudit::Event;

constexpr size_t kTerminalReadLimit = 64 * 1024;
constexpr size_t kMaxTerminalCommand = 4096;
// How long a process left by a closed session may take to end after SIGHUP.
constexpr auto kExecHangUpGrace = std::chrono::seconds(2);
constexpr auto kTerminalSessionLimit = std::chrono::hours(2);
constexpr std::string_view kSlotsExhausted = "terminal session limit reached";

// Taken without waiting; held from the request's arrival until its clean-up
// has finished.
std::counting_semaphore<kTerminalSessionSlots> terminalSlots(kTerminalSessionSlots);

bool AllowedShell(std::string_view word) {
  static constexpr std::string_view kShells[] = {"/bin/sh",  "sh",        "/bin/ash",     "ash",
                                                 "/bin/bash", "bash",     "/usr/bin/zsh", "zsh"};
  return std::find(std::begin(kShells), std::end(kShells), word) != std::end(kShells);
}

// Runs fn when the scope ends.
template <typename F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace

Result<std::vector<std::string>> parseTerminalCommand(std::string_view cmd) {
  std::vector<std::string> words = str::Fields(str::TrimSpace(cmd));
  if (words.empty()) return std::vector<std::string>{"/bin/sh"};
  if (!AllowedShell(words[0])) {
    return Fail("terminal command " + str::Quote(words[0]) + " is not allowed", ErrorKind::kInvalid);
  }
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "-l") {
      return Fail("terminal command argument " + str::Quote(words[i]) + " is not allowed",
                  ErrorKind::kInvalid);
    }
  }
  return words;
}

std::pair<size_t, Status> websocketStreamWriter::Write(std::string_view chunk) {
  std::unique_lock<std::mutex> lock;
  if (mu) lock = std::unique_lock<std::mutex>(*mu);
  Status st;
  if (prefix.empty()) {
    st = conn->WriteMessage(messageType, chunk);
  } else {
    std::string msg;
    msg.reserve(prefix.size() + chunk.size());
    msg.append(prefix).append(chunk);
    st = conn->WriteMessage(messageType, msg);
  }
  return {chunk.size(), std::move(st)};
}

void DockerHandler::endExec(const std::string& container, const std::string& exec_id) const {
  // The Engine keeps a TTY process running when its client leaves.
  auto ctx = Context::WithTimeout(Context::Background(), kExecHangUpGrace + std::chrono::seconds(5));
  auto ended = docker::EndExec(ctx, exec_id, kExecHangUpGrace);
  ctx->Cancel();
  if (!ended) {
    log::Printf("terminal exec end failed container=%s exec=%s err=%s", container.c_str(), exec_id.c_str(),
                ended.error().message.c_str());
  } else if (*ended == docker::ExecEnd::kNotVisible) {
    log::Printf("terminal exec left running container=%s exec=%s reason=its process is not visible to this server",
                container.c_str(), exec_id.c_str());
  } else if (*ended == docker::ExecEnd::kKilled) {
    log::Printf("terminal exec killed container=%s exec=%s", container.c_str(), exec_id.c_str());
  }
}

void DockerHandler::auditTerminal(const ContextPtr& ctx, const terminalaudit::Event& e) const {
  if (!audit) return;
  if (auto st = audit->Append(ctx, e); !st) {
    log::Printf("terminal audit write failed: %s", st.error().message.c_str());
  }
}

void DockerHandler::ExecTerminal(X& x) {
  const std::string container = x.Param("id");
  const std::string remote = x.req.remote_addr;
  ContextPtr request_ctx = RequestContext(x);

  // A slot first, so that the limit holds whatever the request says.
  if (!terminalSlots.try_acquire()) {
    Event deny;
    deny.Event = "deny";
    deny.ContainerID = container;
    deny.Remote = remote;
    deny.Message = std::string(kSlotsExhausted);
    auditTerminal(request_ctx, deny);
    api::ErrorMessage(x, 429, kSlotsExhausted);
    return;
  }
  Defer release_slot([] { terminalSlots.release(); });

  // A page of another site gets nothing here, not even an audit line.
  if (!http::SameOrigin(x.req)) {
    api::ErrorMessage(x, 403, "cross-origin request refused");
    return;
  }

  // Command and console. An over-long command is refused before anything
  // is written, so nobody can flood the audit log through it.
  const std::string raw_cmd = x.req.QueryOr("cmd", "/bin/sh");
  if (raw_cmd.size() > kMaxTerminalCommand) {
    api::ErrorMessage(x, 400, "terminal command is longer than 4096 bytes");
    return;
  }
  auto words = parseTerminalCommand(raw_cmd);
  if (!words) {
    Event deny;
    deny.Event = "deny";
    deny.ContainerID = container;
    deny.Remote = remote;
    deny.Command = raw_cmd;
    deny.Message = words.error().message;
    auditTerminal(request_ctx, deny);
    api::Error(x, 400, words.error());
    return;
  }
  const uint32_t rows = std::clamp<uint32_t>(parseUintQuery(x.req.QueryOr("rows", "24"), 24), 10, 80);
  const uint32_t cols = std::clamp<uint32_t>(parseUintQuery(x.req.QueryOr("cols", "80"), 80), 40, 240);
  const bool tty = x.req.QueryOr("tty", "true") != "false";
  const std::string command = str::Join(*words, " ");

  // The handshake; a refusal has been answered already.
  auto upgraded = http::Upgrade(x);
  if (!upgraded) return;
  std::unique_ptr<http::WebSocketConn> ws = std::move(*upgraded);
  ws->SetReadLimit(kTerminalReadLimit);

  // The attached stream and the output pump live until the pump is joined,
  // which is once both connections are closed.
  std::unique_ptr<docker::HijackedConn> stream;
  std::string exec_id;
  std::thread output_pump;
  Defer close_ws([&] {
    ws->Close();
    if (output_pump.joinable()) output_pump.join();
  });

  // The session context; its end closes both connections (the watchdog).
  ContextPtr session = Context::WithTimeout(request_ctx, kTerminalSessionLimit);
  Defer cancel_session([&] { session->Cancel(); });

  const auto started = std::chrono::steady_clock::now();
  log::Printf("terminal session opened container=%s remote=%s tty=%s rows=%u cols=%u", container.c_str(),
              remote.c_str(), tty ? "true" : "false", rows, cols);
  Defer log_close([&] {
    log::Printf("terminal session closed container=%s remote=%s", container.c_str(), remote.c_str());
  });

  // The opening and closing audit events.
  Event base;
  base.ContainerID = container;
  base.Remote = remote;
  base.Command = command;
  base.TTY = tty;
  base.Rows = rows;
  base.Cols = cols;
  {
    Event open = base;
    open.Event = "open";
    auditTerminal(session, open);
  }
  Defer audit_close([&] {
    Event end = base;
    auto err = session->Err();
    if (err && err->Is(ErrorKind::kDeadline)) {
      end.Event = "timeout";
      end.Message = "terminal session timed out";
    } else {
      end.Event = "close";
    }
    end.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    auditTerminal(Context::Background(), end);
  });

  // The process in the container.
  auto attached = docker::ExecTerminal(session, container, *words, tty, rows, cols);
  if (!attached) {
    // The failure names the command but not the console.
    Event failed;
    failed.Event = "error";
    failed.ContainerID = container;
    failed.Remote = remote;
    failed.Command = command;
    failed.Message = attached.error().message;
    auditTerminal(session, failed);
    (void)ws->WriteMessage(http::kTextMessage, attached.error().message);
    return;
  }
  stream = std::move(attached->stream);
  exec_id = attached->exec_id;
  Defer close_stream([&] {
    stream->Close();
    endExec(container, exec_id);
  });

  // Watchdog: the session's end closes both connections.
  auto watchdog = session->OnDone([ws = ws.get(), stream = stream.get()] {
    ws->Close();
    stream->Close();
  });

  // Output pump: the process's output as messages; its end closes the
  // WebSocket, which ends the input pump's next read.
  output_pump = std::thread([ws = ws.get(), stream = stream.get(), tty] {
    std::mutex mu;
    websocketStreamWriter out{ws, http::kBinaryMessage, "", &mu};
    auto out_sink = [&out](std::string_view chunk) { return out.Write(chunk).second; };
    if (tty) {
      (void)docker::CopyStream(*stream, out_sink);
    } else {
      websocketStreamWriter err{ws, http::kTextMessage, "[stderr] ", &mu};
      auto err_sink = [&err](std::string_view chunk) { return err.Write(chunk).second; };
      (void)docker::Demultiplex(*stream, out_sink, err_sink);
    }
    ws->Close();
  });

  // Input pump (on this thread): browser messages to the process's input.
  for (;;) {
    auto msg = ws->ReadMessage();
    if (!msg) break;
    if (msg->type != http::kTextMessage && msg->type != http::kBinaryMessage) continue;
    if (!stream->Write(msg->data)) break;
  }
  // Input done: the clean-up runs in reverse order of the Defers above:
  // close the attached stream, the closing audit event, the close log line,
  // cancel the session, close the WebSocket (and join the output pump),
  // release the slot.
}

void DockerHandler::TerminalAudit(X& x) {
  ContextPtr ctx = RequestContext(x);
  int64_t limit = str::ParseInt(x.req.QueryOr("limit", "200")).value_or(0);
  std::string container = x.req.QueryOr("containerId", "");
  std::string event = x.req.QueryOr("event", "");
  std::string since = x.req.QueryOr("since", "");
  boost::json::array data;
  if (audit) {
    auto list = audit->List(ctx, container, event, since, limit);
    if (!list) {
      api::Error(x, 500, list.error());
      return;
    }
    data.reserve(list->size());
    for (const auto& e : *list) data.push_back(terminalaudit::ToJSON(e));
  }
  api::Success(x, boost::json::value(std::move(data)));
}

}  // namespace bk::handlers
