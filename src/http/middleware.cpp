// The request logger and the recovery layer, run around every request.
#include "http/middleware.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace bk::http {

HandlerFunc RequestLogger() {
  return [](Exchange& x) {
    auto start = std::chrono::steady_clock::now();
    // The path and query are captured before the chain runs and the line is written after it, so
    // the duration covers every later handler.
    std::string path = x.req.path;
    if (!x.req.raw_query.empty()) path += "?" + x.req.raw_query;
    x.Next();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A status of 0 means no header was ever set; it is logged as 200, the status ConnWriter sends
    // in that case.
    std::string line = log::Sprintf("%s %d %s %s %.3fms remote=%s\n", timefmt::LogStamp(std::time(nullptr)).c_str(),
                                    x.res.Status() ? x.res.Status() : 200, x.req.method.c_str(),
                                    str::Quote(path).c_str(), ms, x.req.remote_addr.c_str());
    // The whole line goes to standard output in one write call, and its result is dropped.
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  };
}

HandlerFunc Recovery() {
  return [](Exchange& x) {
    try {
      x.Next();
    } catch (const std::exception& e) {
      log::Printf("handler failed: %s %s: %s", x.req.method.c_str(), x.req.path.c_str(), e.what());
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
      // A handler that already wrote keeps its status, and the answer ends with whatever it wrote.
      if (!x.res.Written()) x.res.WriteHeader(500);
      x.Abort();
    } catch (...) {
      // Exceptions that are not std::exception get the same 500 but no stack trace.
      log::Printf("handler failed: %s %s: unknown exception", x.req.method.c_str(), x.req.path.c_str());
      if (!x.res.Written()) x.res.WriteHeader(500);
      x.Abort();
    }
  };
}


}  // namespace bk::http
