/*
 * A token bucket that refills by elapsed time: at a 2 s interval, 3 s since the last call adds 1.5
 * tokens, never beyond burst; a time earlier than the last call neither refills nor moves last_
 * back.
 */
#include "services/auth/denial_log.h"

#include <algorithm>

namespace bk::auth {

bool LineLimiter::Allow(Clock::time_point now, uint64_t& dropped) {
  std::lock_guard lock(mu_);
  if (tokens_ < 0) {
    tokens_ = burst_;
  } else if (now > last_) {
    std::chrono::duration<double> since = now - last_;
    std::chrono::duration<double> per = interval_;
    tokens_ = std::min<double>(burst_, tokens_ + since / per);
  }
  last_ = std::max(last_, now);
  if (tokens_ < 1) {
    ++dropped_;
    return false;
  }
  tokens_ -= 1;
  dropped = dropped_;
  dropped_ = 0;
  return true;
}

}  // namespace bk::auth
