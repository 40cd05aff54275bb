// A rate limit for log lines that outsiders can cause: `burst` lines at
// once, then one per `interval`; what is dropped is counted and reported
// with the next line that is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace bk::auth {

// Thread-safe.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineLimiter(int burst = 10, std::chrono::milliseconds interval = std::chrono::seconds(2))
      : burst_(burst), interval_(interval) {}

  // Whether a line may be written at `now`; when it may, `dropped` is set to
  // the lines suppressed since the last one written.
  bool Allow(Clock::time_point now, uint64_t& dropped);

 private:
  const int burst_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  double tokens_ = -1;          // guarded by mu_; -1: full, not yet used
  Clock::time_point last_;      // guarded by mu_
  uint64_t dropped_ = 0;        // guarded by mu_
};

}  // namespace bk::auth
