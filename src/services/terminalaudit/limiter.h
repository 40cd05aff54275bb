// Bounds on what the audit log takes from outside and says about itself:
// refusals recorded per client address (a fixed window per address, a
// bounded table of addresses), and the failure line of the audit file
// logged at most once per interval.
//
//   terminalaudit::RefusalLimiter limit;
//   if (limit.Allow(remote, now)) ... write the refusal ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bk::terminalaudit {

using Clock = std::chrono::steady_clock;

// Refusals recorded per address and window, and the addresses tracked at once.
inline constexpr int kRefusalsPerWindow = 10;
inline constexpr auto kRefusalWindow = std::chrono::minutes(1);
inline constexpr size_t kMaxTrackedAddresses = 4096;

// The address of a "host:port" or "[v6]:port" remote, without the port
// (each connection of one client has a port of its own); other text as it is.
std::string AddressOf(const std::string& remote);

class RefusalLimiter {
 public:
  // Whether one more refusal from address may be recorded at `now`: at most
  // kRefusalsPerWindow per address in each window that begins with its
  // first refusal. When the table is full and no window has ended, a new
  // address is not recorded (what is dropped is counted).
  bool Allow(const std::string& address, Clock::time_point now);
  // Refusals not recorded since the last call; resets the count.
  uint64_t TakeDropped();

 private:
  struct Window {
    Clock::time_point start;
    int count = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
  uint64_t dropped_ = 0;                             // guarded by mu_
};

// Lets one report through per interval; the others are counted.
class Throttle {
 public:
  explicit Throttle(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
  // True when nothing was let through within the interval before `now`;
  // *suppressed then holds the number held back since the last one.
  bool Allow(Clock::time_point now, uint64_t* suppressed);

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  bool any_ = false;              // guarded by mu_
  Clock::time_point last_{};      // guarded by mu_
  uint64_t suppressed_ = 0;       // guarded by mu_
};

}  // namespace bk::terminalaudit
