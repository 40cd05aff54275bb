// Helpers of the container terminal (GET /containers/:id/exec/ws), visible
// for tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace bk::http { class WebSocketConn; }

namespace bk::handlers {

// The command words of a terminal session from the `cmd` query value:
// blank text is "/bin/sh"; the first word must be one of the allowed shells
// ("terminal command %q is not allowed"), every further word exactly "-l"
// ("terminal command argument %q is not allowed").
Result<std::vector<std::string>> parseTerminalCommand(std::string_view cmd);

// A byte sink that sends each chunk as one WebSocket message of its type,
// behind its prefix. Writers of one connection share one mutex so that
// their messages never interleave.
struct websocketStreamWriter {
  http::WebSocketConn* conn = nullptr;
  int messageType = 2;  // 1 text, 2 binary
  std::string prefix;
  std::mutex* mu = nullptr;  // may be absent

  // Sends prefix + chunk. Reports the chunk's length (the prefix is not
  // counted) with the send's error, if any.
  std::pair<size_t, Status> Write(std::string_view chunk);
};

// Terminal session slots: at most this many sessions at once per process.
inline constexpr int kTerminalSessionSlots = 4;

}  // namespace bk::handlers
