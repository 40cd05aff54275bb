// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time ("2026/01/02 15:04:05 message").
#pragma once

#include <string>
#include <string_view>

namespace bk::log {

// Something that takes log lines; the process logger is one, tests give their
// own to see what was logged.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line; a trailing line feed is added when missing.
  virtual void Print(std::string_view line) = 0;
  // printf-style formatting, then Print.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The process logger (standard error, local time prefix). Thread-safe: each
// line is one write.
Logger& Default();

// Printf on the process logger.
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// vsnprintf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bk::log
