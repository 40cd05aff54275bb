// One terminal audit event: one JSON line of the audit file and one element
// of the list answer. Converts to JSON with boost::json::value_from, keys in
// field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace bk::terminalaudit {

// Longest line of the audit file that is read, line feed included; a longer
// one is skipped.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Every field but id, timestamp and event is omitted when empty (or 0).
struct Event {
  std::string ID;           // "id": "YYYYMMDDhhmmss.nnnnnnnnn" of the append (UTC)
  std::string Timestamp;    // "timestamp": RFC 3339 UTC, whole seconds, "Z"
  std::string Event;        // "event": "deny", "open", "error", "close" or "timeout"
  std::string ContainerID;  // "containerId"
  std::string Remote;       // "remote": peer address, host:port
  std::string Command;      // "command": words joined with blanks; the raw `cmd` for a refusal
  bool TTY = false;         // "tty"
  uint64_t Rows = 0;        // "rows"
  uint64_t Cols = 0;        // "cols"
  int64_t DurationMs = 0;   // "durationMs": "close" and "timeout" only
  std::string Message;      // "message"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Event& e);

// Decodes one JSON document into an event (unknown keys ignored, keys matched
// exactly, then ignoring ASCII case); nothing for text that is not a JSON
// object of the right field types, or longer than kMaxLineBytes.
std::optional<Event> EventFromJSON(std::string_view text);

}  // namespace bk::terminalaudit
