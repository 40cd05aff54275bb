#include "services/terminalaudit/event.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::terminalaudit {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Event& e) {
  boost::json::object o;
  o["id"] = e.ID;
  o["timestamp"] = e.Timestamp;
  o["event"] = e.Event;
  json::PutOmitEmpty(o, "containerId", e.ContainerID);
  json::PutOmitEmpty(o, "remote", e.Remote);
  json::PutOmitEmpty(o, "command", e.Command);
  json::PutOmitEmpty(o, "tty", e.TTY);
  if (e.Rows != 0) o["rows"] = e.Rows;
  if (e.Cols != 0) o["cols"] = e.Cols;
  json::PutOmitEmpty(o, "durationMs", e.DurationMs);
  json::PutOmitEmpty(o, "message", e.Message);
  jv = std::move(o);
}

std::optional<Event> EventFromJSON(std::string_view text) {
  auto v = json::Parse(text, kMaxLineBytes);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  Event e;
  bool ok = json::Read(o, "id", e.ID) && json::Read(o, "timestamp", e.Timestamp) &&
            json::Read(o, "event", e.Event) && json::Read(o, "containerId", e.ContainerID) &&
            json::Read(o, "remote", e.Remote) && json::Read(o, "command", e.Command) &&
            json::Read(o, "tty", e.TTY) && json::Read(o, "rows", e.Rows) &&
            json::Read(o, "cols", e.Cols) && json::Read(o, "durationMs", e.DurationMs) &&
            json::Read(o, "message", e.Message);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace bk::terminalaudit
