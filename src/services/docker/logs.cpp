#include "services/docker/logs.h"

#include <chrono>

#include <boost/json/object.hpp>

#include "common/json.h"
#include "common/timefmt.h"

namespace bk::docker {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const LogStreamEvent& v) {
  boost::json::object o;
  o["line"] = v.Line;
  o["stream"] = v.Stream;
  json::PutOmitEmpty(o, "timestamp", v.Timestamp);
  jv = std::move(o);
}

logLineWriter::logLineWriter(std::string stream, Callback cb, Clock now)
    : stream_(std::move(stream)), cb_(std::move(cb)), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

void logLineWriter::Write(std::string_view data) {
  (void)lines_.Feed(data, [this](std::string_view line) { Send(line); });
}

void logLineWriter::Flush() {
  lines_.Finish([this](std::string_view line) { Send(line); });
}

void logLineWriter::Send(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !cb_) return;
  cb_(LogStreamEvent{std::string(line), stream_, timefmt::FormatRFC3339UTC(now_())});
}

}  // namespace bk::docker
