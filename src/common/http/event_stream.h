// Server-sent events shared by every streaming endpoint:
// "event: NAME\ndata: <one-line JSON>\n\n", flushed per event.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/http/layer.h"
#include "common/http/router.h"

namespace bk::http {

class EventStream {
 public:
  // Opens the stream: Content-Type text/event-stream, Cache-Control no-cache,
  // Connection keep-alive and, unless pull_headers_only, X-Accel-Buffering
  // no; status 200.
  explicit EventStream(Exchange& x, bool pull_headers_only = false);
  // Sends one event; false when the client is gone. Thread-safe: whole
  // events never interleave.
  bool Send(std::string_view name, const boost::json::value& payload);
  // An "error" event with {"message": text}.
  bool SendError(std::string_view message);

 private:
  Exchange& x_;
  std::mutex mu_;  // serialises writers of this stream
};

}  // namespace bk::http
