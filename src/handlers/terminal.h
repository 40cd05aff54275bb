// The container terminal endpoints: a shell in a container over a WebSocket
// (GET /containers/:id/exec/ws) and the audit log of terminal sessions
// (GET /terminal/audit). The handler reads the request, refuses what it must,
// upgrades the connection and hands it to the terminal sessions service.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::terminal { class Sessions; }
namespace bk::terminalaudit { class Store; }

namespace bk::handlers {

class TerminalHandler {
 public:
  using X = http::Exchange;
  TerminalHandler(terminal::Sessions& sessions, terminalaudit::Store& audit)
      : sessions_(sessions), audit_(audit) {}

  // GET /containers/:id/exec/ws?cmd=&rows=&cols=&tty=: 429 when every
  // session slot is taken, 403 for another site's page, 400 for a refused
  // or over-long command, then the WebSocket session.
  void ExecTerminal(X& x);
  // GET /terminal/audit?limit=&containerId=&event=&since=: newest first.
  void TerminalAudit(X& x);

 private:
  terminal::Sessions& sessions_;
  terminalaudit::Store& audit_;
};

}  // namespace bk::handlers
