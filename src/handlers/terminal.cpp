#include "handlers/terminal.h"

#include <algorithm>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "http/websocket.h"
#include "handlers/common.h"
#include "services/terminal/session.h"
#include "services/terminalaudit/store.h"

namespace bk::handlers {
namespace {

constexpr size_t kTerminalReadLimit = 64 * 1024;
constexpr size_t kMaxTerminalCommand = 4096;
constexpr std::string_view kSlotsExhausted = "terminal session limit reached";

// The WebSocket as the session's peer.
class WebSocketPeer : public terminal::Peer {
 public:
  explicit WebSocketPeer(http::WebSocketConn& ws) : ws_(ws) {}
  Result<Message> Read() override {
    auto msg = ws_.ReadMessage();
    if (!msg) return Fail(msg.error());
    return Message{msg->type, std::move(msg->data)};
  }
  Status Write(int type, std::string_view data) override { return ws_.WriteMessage(type, data); }
  void Close() override { ws_.Close(); }
  void CloseWith(int code, std::string_view reason) override {
    (void)ws_.SendClose(code, reason);
    ws_.Close();
  }

 private:
  http::WebSocketConn& ws_;
};

}  // namespace

void TerminalHandler::ExecTerminal(X& x) {
  const std::string container = x.Param("id");
  const std::string remote = x.req.remote_addr;
  ContextPtr request_ctx = RequestContext(x);

  // A page of another site, or a request that is no WebSocket handshake (a
  // plain cross-site GET), gets nothing here, not even an audit line.
  if (!http::SameOrigin(x.req)) return api::ErrorMessage(x, 403, "cross-origin request refused");
  if (!http::IsHandshake(x.req)) return api::ErrorMessage(x, 400, "websocket handshake required");

  // A slot next, so that the limit holds whatever the request says.
  auto slot = sessions_.TryAcquire();
  if (!slot) {
    sessions_.Deny(request_ctx, container, remote, "", std::string(kSlotsExhausted));
    return api::ErrorMessage(x, 429, kSlotsExhausted);
  }

  // Command and console. An over-long command is refused before anything
  // is written, so nobody can flood the audit log through it.
  const std::string raw_cmd = x.req.QueryOr("cmd", "/bin/sh");
  // A refused request gives its slot back before it is answered: a client
  // that reads the answer may open the next session at once.
  if (raw_cmd.size() > kMaxTerminalCommand) {
    slot.reset();
    return api::ErrorMessage(x, 400, "terminal command is longer than 4096 bytes");
  }
  auto words = terminal::parseTerminalCommand(raw_cmd);
  if (!words) {
    slot.reset();
    sessions_.Deny(request_ctx, container, remote, raw_cmd, words.error().message);
    return api::Error(x, 400, words.error());
  }
  terminal::SessionRequest req;
  req.container = container;
  req.command = std::move(*words);
  req.rows = std::clamp<uint32_t>(parseUintQuery(x.req.QueryOr("rows", "24"), 24), terminal::kMinRows,
                                  terminal::kMaxRows);
  req.cols = std::clamp<uint32_t>(parseUintQuery(x.req.QueryOr("cols", "80"), 80), terminal::kMinCols,
                                  terminal::kMaxCols);
  req.tty = x.req.QueryOr("tty", "true") != "false";
  req.remote = remote;

  // The handshake; a refusal has been answered already. A client that
  // offers the terminal protocol gets it.
  auto upgraded = http::Upgrade(x, http::SameOrigin, {std::string(terminal::kTerminalProtocol)});
  if (!upgraded) return;
  std::unique_ptr<http::WebSocketConn> ws = std::move(*upgraded);
  req.control = ws->Subprotocol() == terminal::kTerminalProtocol;
  ws->SetReadLimit(kTerminalReadLimit);
  WebSocketPeer peer(*ws);
  sessions_.Run(request_ctx, *slot, req, peer);
}

void TerminalHandler::TerminalAudit(X& x) {
  ContextPtr ctx = RequestContext(x);
  int64_t limit = str::ParseInt(x.req.QueryOr("limit", "200")).value_or(0);
  auto list = audit_.List(ctx, x.req.QueryOr("containerId", ""), x.req.QueryOr("event", ""),
                          x.req.QueryOr("since", ""), limit);
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

}  // namespace bk::handlers
