/*
 * Frames server-sent events on one exchange. The constructor sets the headers and status 200. Send
 * then writes and flushes each event under a mutex, so events from concurrent senders arrive
 * whole.
 */
#include "common/http/event_stream.h"

#include <boost/json/object.hpp>

#include "common/json.h"

namespace bk::http {

EventStream::EventStream(Exchange& x, bool pull_headers_only) : x_(x) {
  x_.res.SetHeader("Content-Type", "text/event-stream");
  x_.res.SetHeader("Cache-Control", "no-cache");
  x_.res.SetHeader("Connection", "keep-alive");
  // "X-Accel-Buffering: no" asks a proxy in front not to buffer the stream.
  if (!pull_headers_only) x_.res.SetHeader("X-Accel-Buffering", "no");
  x_.res.WriteHeader(200);
}

bool EventStream::Send(std::string_view name, const boost::json::value& payload) {
  std::string text = "event: ";
  text.append(name);
  text.append("\ndata: ");
  text.append(json::Marshal(payload));
  text.append("\n\n");
  // The event text is built before the lock is taken; only the write and the flush are serialised.
  std::lock_guard lock(mu_);
  if (!x_.res.Write(text)) return false;
  return x_.res.Flush();
}

bool EventStream::SendError(std::string_view message) {
  boost::json::object o;
  o["message"] = message;
  return Send("error", o);
}

}  // namespace bk::http
