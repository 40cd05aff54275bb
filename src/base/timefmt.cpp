/*
 * Turns Unix seconds into the text forms declared in the header and parses RFC 3339 text back into
 * seconds. Every formatter passes a tm from the reentrant gmtime_r or localtime_r to strftime,
 * with a 64-byte buffer. The local RFC 3339 form builds its zone suffix from tm_gmtoff by hand,
 * since strftime's %z writes +hhmm with no colon. Parsing requires the fixed 19-character
 * date-time prefix, then an optional fraction, then a zone; it converts with timegm and subtracts
 * the offset.
 */
#include "base/timefmt.h"

#include <chrono>
#include <cstdio>

namespace bk::timefmt {
namespace {

// The _r variants fill the caller's tm, so concurrent callers share no static state. utc selects
// UTC; otherwise the process's local zone is used.
std::string Format(std::time_t t, const char* fmt, bool utc) {
  std::tm tm{};
  if (utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  char buf[64];
  // Every format passed here expands to about 30 characters at most, well under the 64-byte
  // buffer.
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

std::string FormatRFC3339Local(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is the zone's offset east of UTC for that instant, so daylight saving is included.
  // For example, 3600 gives +01:00 and -19800 gives -05:30.
  long off = tm.tm_gmtoff;
  std::string out = buf;
  // A zero offset is written as "Z" rather than "+00:00".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string FormatRFC3339UTC(int64_t unix_seconds) {
  return Format(static_cast<std::time_t>(unix_seconds), "%Y-%m-%dT%H:%M:%SZ", true);
}

std::string FormatCompactUTC(int64_t unix_seconds, int64_t nanos) {
  char fraction[16];
  // The fraction is zero-padded to nine digits so that stamps sort as text: nanos 7 gives
  // ".000000007".
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  return Format(static_cast<std::time_t>(unix_seconds), "%Y%m%d%H%M%S", true) + fraction;
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  int consumed = 0;
  std::string text(s);
  // %n counts the characters the six fields used. %4d and %2d also accept fewer digits, so
  // requiring exactly 19 rejects forms such as "2026-1-2T3:4:5".
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  // Fractional digits are only skipped, because the result is whole seconds. A "." must be
  // followed by at least one digit.
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  long offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om, n = 0;
    // After the sign the offset must be exactly "hh:mm", five characters.
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5) return std::nullopt;
    // Subtracting the offset yields UTC. For example, 10:00+02:00 gives an offset of 7200 and the
    // instant 08:00Z.
    offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text left after the zone rejects the whole string.
  if (i != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the tm as UTC, so the process's local zone plays no part in the result.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::string HTTPDate(std::time_t t) { return Format(t, "%a, %d %b %Y %H:%M:%S GMT", true); }

// Unlike the other formatters, this one uses local time.
std::string LogStamp(std::time_t t) { return Format(t, "%Y/%m/%d %H:%M:%S", false); }

// Both clocks read system_clock, so they follow changes to the wall clock.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace bk::timefmt
