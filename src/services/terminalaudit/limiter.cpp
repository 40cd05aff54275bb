#include "services/terminalaudit/limiter.h"

#include <iterator>

namespace bk::terminalaudit {

std::string AddressOf(const std::string& remote) {
  if (remote.starts_with('[')) {
    auto end = remote.find(']');
    return end == std::string::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

bool RefusalLimiter::Allow(const std::string& remote, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(remote);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxTrackedAddresses) {
      for (auto w = windows_.begin(); w != windows_.end();) {
        w = now - w->second.start >= kRefusalWindow ? windows_.erase(w) : std::next(w);
      }
    }
    if (windows_.size() >= kMaxTrackedAddresses) {
      ++dropped_;
      return false;
    }
    it = windows_.emplace(remote, Window{now, 0}).first;
  }
  Window& w = it->second;
  if (now - w.start >= kRefusalWindow) w = Window{now, 0};
  if (w.count >= kRefusalsPerWindow) {
    ++dropped_;
    return false;
  }
  ++w.count;
  return true;
}

uint64_t RefusalLimiter::TakeDropped() {
  std::lock_guard lock(mu_);
  uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

bool Throttle::Allow(Clock::time_point now, uint64_t* suppressed) {
  std::lock_guard lock(mu_);
  if (any_ && now - last_ < interval_) {
    ++suppressed_;
    return false;
  }
  any_ = true;
  last_ = now;
  if (suppressed) *suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

}  // namespace bk::terminalaudit
