// Server-sent events shared by every streaming endpoint:
// "event: NAME\ndata: <one-line JSON>\n\n".
//
// Events gather in a batch that goes out as one write: Send writes at once,
// Add only gathers (writing when the batch passes kMaxBatch), Flush writes
// the batch. A stream whose source delivers in bursts adds every event that
// is ready and flushes before it waits for more, so a lone event still
// reaches the client at once and a burst costs one write, not one per event.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::http {

class EventStream {
 public:
  static constexpr size_t kMaxBatch = 64 * 1024;

  // Opens the stream: Content-Type text/event-stream, Cache-Control no-store,
  // Connection keep-alive and, unless pull_headers_only, X-Accel-Buffering
  // no; status 200.
  explicit EventStream(Exchange& x, bool pull_headers_only = false);
  // Every call returns false once the client is gone. Thread-safe: whole
  // events never interleave.
  bool Send(std::string_view name, const boost::json::value& payload);
  bool Add(std::string_view name, const boost::json::value& payload);
  // Adds an event whose data is JSON text already (one line).
  bool AddJSON(std::string_view name, std::string_view data);
  bool Flush();
  // Sends an "error" event with {"message": text}.
  bool SendError(std::string_view message);

 private:
  // Adds one event's text to the batch; false once the client is gone.
  bool AppendLocked(std::string_view name, std::string_view data);
  bool FlushLocked();

  Exchange& x_;
  std::mutex mu_;      // serialises writers of this stream
  std::string batch_;  // guarded by mu_
  bool gone_ = false;  // guarded by mu_
};

}  // namespace bk::http
