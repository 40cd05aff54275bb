// A container's logs: as one text, or followed as an event stream.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class LogsHandler {
 public:
  using X = http::Exchange;
  explicit LogsHandler(docker::Engine& docker) : docker_(docker) {}

  // GET /containers/:id/logs: the text as it is read (follow=true is 400).
  void GetContainerLogs(X& x);
  void StreamContainerLogs(X& x);  // GET /containers/:id/logs/stream: "log" events

 private:
  docker::Engine& docker_;
};

}  // namespace bk::handlers
