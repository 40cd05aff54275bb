// The terminal audit log: an append-only file of JSON lines (event.h),
// DATA_DIR/state/terminal-audit.jsonl, one line per terminal session event
// (refusals, opens, exec failures, ends). Without a data directory the log
// is off: appends succeed without writing and lists are empty.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/terminalaudit/event.h"
#include "services/terminalaudit/limiter.h"

namespace bk::terminalaudit {

// The most bytes kept of a command, and of a refusal's message.
inline constexpr size_t kMaxCommandBytes = 256;
inline constexpr size_t kMaxRefusalMessageBytes = 256;

// Size at which the file is moved to "<file>.1" (replacing an older one)
// and a new file begun.
inline constexpr uint64_t kRotateBytes = 8u << 20;

// Owns the audit file. Safe for any number of threads: each append is one
// write of one whole line to a file opened for appending, so lines never
// mix; appends of one store are serialised so that a rotation never races
// another append. A line that cannot be written whole (a full disk) is cut
// off again, and a line left without its end by a crash is ended before the
// next one, so that no event is ever joined to a torn line.
class Store {
 public:
  // data_dir is used as given (the caller trims it); empty turns the log off.
  // fail_closed: a session whose opening event cannot be written is refused
  // (the session service asks FailClosed()).
  explicit Store(std::string data_dir, uint64_t rotate_bytes = kRotateBytes, bool fail_closed = false)
      : data_dir_(std::move(data_dir)), rotate_bytes_(rotate_bytes), fail_closed_(fail_closed) {}

  // The log file's path; "" when the log is off.
  std::string Path() const;
  const std::string& DataDir() const { return data_dir_; }
  bool FailClosed() const { return fail_closed_; }

  // Appends one event, filling an empty ID and Timestamp from the current
  // UTC time; its container id, remote and message are cut to 4 KiB each,
  // its command to kMaxCommandBytes, and a refusal's ("deny") message to
  // kMaxRefusalMessageBytes. Refusals are recorded at most
  // kRefusalsPerWindow per client address (Remote without its port) and window; the others
  // are counted, not written, and the append succeeds. A failed write is
  // logged at most once a minute (with the number of failures not logged). Creates the directory (0755) and the file (0600) when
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
  Result<std::vector<Event>> List(const ContextPtr& ctx, std::string_view container_id,
                                  std::string_view event, std::string_view since,
                                  int64_t limit) const;

 private:
  Status write(Event e) const;

  std::string data_dir_;
  uint64_t rotate_bytes_;
  bool fail_closed_ = false;
  std::shared_ptr<std::mutex> append_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<RefusalLimiter> refusals_ = std::make_shared<RefusalLimiter>();
  std::shared_ptr<Throttle> failure_log_ = std::make_shared<Throttle>();
  std::shared_ptr<Throttle> dropped_log_ = std::make_shared<Throttle>();
};

}  // namespace bk::terminalaudit
