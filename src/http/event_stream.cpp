/*
 * Formats server-sent events into batch_ and writes them through the response with a flush, so
 * they go out chunked at once. Every public call takes mu_. Once a write fails, gone_ stays set
 * and every later call returns false without writing.
 */
#include "http/event_stream.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::http {

EventStream::EventStream(Exchange& x, bool pull_headers_only) : x_(x) {
  x_.res.SetHeader("Content-Type", "text/event-stream");
  x_.res.SetHeader("Cache-Control", "no-store");
  x_.res.SetHeader("Connection", "keep-alive");
  // This header asks a buffering reverse proxy in front to pass the events on at once.
  if (!pull_headers_only) x_.res.SetHeader("X-Accel-Buffering", "no");
  x_.res.WriteHeader(200);
}

bool EventStream::Send(std::string_view name, const boost::json::value& payload) {
  // The JSON is marshalled before the lock is taken, so the work never holds up other writers.
  std::string data = json::Marshal(payload);
  std::lock_guard lock(mu_);
  return AppendLocked(name, data) && FlushLocked();
}

bool EventStream::Add(std::string_view name, const boost::json::value& payload) {
  return AddJSON(name, json::Marshal(payload));
}

bool EventStream::AddJSON(std::string_view name, std::string_view data) {
  std::lock_guard lock(mu_);
  // Example: an event that brings batch_ to 64 KiB or more flushes the batch; smaller batches are
  // only gathered.
  return AppendLocked(name, data) && (batch_.size() < kMaxBatch || FlushLocked());
}

bool EventStream::AppendLocked(std::string_view name, std::string_view data) {
  if (gone_) return false;
  batch_.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return true;
}

bool EventStream::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

bool EventStream::FlushLocked() {
  if (gone_) return false;
  bool ok = batch_.empty() || (x_.res.Write(batch_) && x_.res.Flush());
  // The buffer is kept for the next batch; one that a long line made large
  // is given back.
  if (batch_.capacity() > 2 * kMaxBatch) {
    std::string().swap(batch_);
  } else {
    batch_.clear();
  }
  // One failed write marks the stream gone for good; the batch is discarded either way.
  gone_ = !ok;
  return ok;
}

bool EventStream::SendError(std::string_view message) {
  boost::json::object o;
  o["message"] = message;
  return Send("error", o);
}

}  // namespace bk::http
