// The time formats the system writes: RFC 3339 with whole seconds (local
// time for compose and migration records, UTC for log events, statistics
// and the audit log), HTTP dates, and the stamps of log lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace bk::timefmt {

std::string FormatRFC3339Local(int64_t unix_seconds);  // "2026-01-02T15:04:05+01:00"
std::string FormatRFC3339UTC(int64_t unix_seconds);    // "2026-01-02T15:04:05Z"
// UTC digits with nanoseconds, ordered as text: "20260102150405.000000007".
std::string FormatCompactUTC(int64_t unix_seconds, int64_t nanos);
// Parses RFC 3339 (with optional fractional seconds); seconds since epoch.
std::optional<int64_t> ParseRFC3339(std::string_view s);
// "Mon, 02 Jan 2026 15:04:05 GMT"
std::string HTTPDate(std::time_t t);
// Local time as "2026/01/02 15:04:05", the stamp of log lines.
std::string LogStamp(std::time_t t);

// The wall clock now: seconds and milliseconds since the epoch.
int64_t NowUnix();
int64_t NowUnixMillis();

}  // namespace bk::timefmt
