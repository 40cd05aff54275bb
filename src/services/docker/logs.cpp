/*
 * Writes log events as JSON and turns one container output stream into line events. Bytes are
 * buffered in a Splitter, and the callback runs once for each line that is not empty, with a
 * shared timestamp.
 */
#include "services/docker/logs.h"

#include <chrono>

#include "base/json.h"
#include "base/timefmt.h"

namespace bk::docker {

void AppendJSON(std::string& out, const LogStreamEvent& v) {
  json::ObjectWriter(out).String("line", v.Line).String("stream", v.Stream).StringOmitEmpty("timestamp", v.Timestamp).End();
}

LogLineWriter::LogLineWriter(std::string stream, Callback cb, Clock now)
    : stream_(std::move(stream)), cb_(std::move(cb)), now_(std::move(now)) {
  // An empty clock falls back to the system's Unix time.
  if (!now_) {
    now_ = [] { return timefmt::NowUnix(); };
  }
}

void LogLineWriter::Write(std::string_view data) {
  (void)lines_.Feed(data, [this](std::string_view line) { Send(line); });
}

void LogLineWriter::Flush() {
  lines_.Finish([this](std::string_view line) { Send(line); });
}

void LogLineWriter::Send(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !cb_) return;
  int64_t now = now_();
  // The timestamp text is formatted once per second and then reused, so all lines in the same
  // second share one string.
  if (now != stamped_) {
    stamp_ = timefmt::FormatRFC3339UTC(now);
    stamped_ = now;
  }
  cb_(LogStreamEvent{line, stream_, stamp_});
}

}  // namespace bk::docker
