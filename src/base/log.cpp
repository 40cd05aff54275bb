#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/timefmt.h"

namespace bk::log {
namespace {

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

class StderrLogger : public Logger {
 public:
  void Print(std::string_view line) override {
    std::string out = timefmt::LogStamp(std::time(nullptr)) + " ";
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // One message is one line: line breaks inside it (from a request path,
    // say) are escaped so that nobody can forge further log lines.
    for (char c : line) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out.push_back(c);
    }
    out.push_back('\n');
    // One write per line keeps lines from concurrent threads whole.
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
};

}  // namespace

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  Print(line);
}

Logger& Default() {
  static StderrLogger logger;
  return logger;
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  Default().Print(line);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace bk::log
