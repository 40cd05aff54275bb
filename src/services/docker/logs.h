// A container's followed log as events: each output stream is split into
// lines, and every line that is not empty goes out as a LogStreamEvent.
// Lines pass by view: a followed log moves many small lines, and none of
// them is copied on its way to the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/lines.h"

namespace bk::docker {

// Valid during the callback that receives it.
struct LogStreamEvent {
  std::string_view Line;       // "line": without its line end
  std::string_view Stream;     // "stream": "stdout" or "stderr"
  std::string_view Timestamp;  // "timestamp", omitted when empty: when the line was forwarded (UTC, to the second)
};
// Appends the event's JSON object to out.
void AppendJSON(std::string& out, const LogStreamEvent& v);

// Splits one output stream into lines for the log event stream. Owned and
// used by one thread.
class LogLineWriter {
 public:
  using Callback = std::function<void(const LogStreamEvent&)>;
  using Clock = std::function<int64_t()>;  // Unix seconds
  LogLineWriter(std::string stream, Callback cb, Clock now = {});
  // Every line feed sends a line; other bytes are buffered, at most
  // kMaxLogLine of them: a longer line goes out in pieces of that size.
  // Takes all of data.
  void Write(std::string_view data);
  // Sends the buffered text as a line.
  void Flush();

  static constexpr size_t kMaxLogLine = 64 * 1024;

 private:
  // Trailing carriage returns removed; nothing for an empty line.
  void Send(std::string_view line);

  std::string stream_;
  Callback cb_;
  Clock now_;
  int64_t stamped_ = -1;  // the second `stamp_` shows
  std::string stamp_;
  lines::Splitter lines_{kMaxLogLine, lines::Overlong::kCut};
};

}  // namespace bk::docker
