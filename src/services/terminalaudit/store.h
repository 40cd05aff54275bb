// The terminal audit log: an append-only file of JSON lines,
// DATA_DIR/state/terminal-audit.jsonl, one line per terminal session event
// (refusals, opens, exec failures, ends). Without a data directory the log
// is off: appends succeed without writing and lists are empty.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"

namespace bk::terminalaudit {

// One event: one line of the file and one element of the list answer.
struct Event {
  std::string ID;         // "YYYYMMDDhhmmss.nnnnnnnnn" of the append (UTC)
  std::string Timestamp;  // RFC 3339 UTC, whole seconds, "Z"
  std::string Event;      // "deny", "open", "error", "close" or "timeout"
  std::string ContainerID;
  std::string Remote;   // peer address, host:port
  std::string Command;  // words joined with blanks; the raw `cmd` for a refusal
  bool TTY = false;
  uint64_t Rows = 0;
  uint64_t Cols = 0;
  int64_t DurationMs = 0;  // "close" and "timeout" only
  std::string Message;
};

// JSON form in field order; empty fields other than id, timestamp and event
// are left out.
boost::json::object ToJSON(const Event& e);
// Decodes one JSON document into an event (unknown keys ignored, keys matched
// ignoring ASCII case); nothing for text that is not a JSON object of the
// right field types.
std::optional<Event> EventFromJSON(std::string_view text);

// Longest line List reads, line feed included; a longer one is skipped.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Size at which the file is moved to "<file>.1" (replacing an older one)
// and a new file begun.
inline constexpr uint64_t kRotateBytes = 8u << 20;

// Owns the audit file. Safe for any number of threads: each append is one
// write of one whole line to a file opened for appending, so lines never
// mix; appends of one store are serialised so that a rotation never races
// another append.
class Store {
 public:
  // dataDir is used as given (the caller trims it); empty turns the log off.
  explicit Store(std::string dataDir, uint64_t rotate_bytes = kRotateBytes)
      : dataDir_(std::move(dataDir)), rotate_bytes_(rotate_bytes) {}

  // The log file's path; "" when the log is off.
  std::string Path() const;
  const std::string& DataDir() const { return dataDir_; }

  // Appends one event, filling an empty ID and Timestamp from the current
  // UTC time; its container id, command, remote and message are cut to
  // 4 KiB each. Creates the directory (0755) and the file (0600) when
  // missing; a symbolic link in the file's place is refused.
  // Fails with the context's error when the context has ended (nothing is
  // written) and with the file-system error of a failed mkdir/open/write.
  Status Append(const ContextPtr& ctx, Event e) const;

  // The newest matching events first, at most `limit` (limit outside 1..500
  // means 200). Empty filters match everything; a `since` that is not
  // RFC 3339 is no filter; events whose own timestamp does not parse pass
  // the since filter. Reads the rotated file, then the current one; corrupt
  // and over-long lines are skipped, read errors fail the list. An empty
  // list (never an error) when the log is off or no file exists yet.
  Result<std::vector<Event>> List(const ContextPtr& ctx, std::string_view containerId,
                                  std::string_view event, std::string_view since,
                                  int64_t limit) const;

 private:
  std::string dataDir_;
  uint64_t rotate_bytes_;
  std::shared_ptr<std::mutex> append_mu_ = std::make_shared<std::mutex>();
};

}  // namespace bk::terminalaudit
