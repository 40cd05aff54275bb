/*
 * Counts refused sessions per client address in an expiring map and turns a full window of
 * failures into a doubling wait, all under one mutex.
 */
#include "services/auth/client_backoff.h"

#include <algorithm>

namespace bk::auth {

std::chrono::milliseconds ClientBackoff::Wait(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Client* c = clients_.Get(client, now);
  if (!c || c->blocked_until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so 0.3 ms left reports 1 ms rather than a zero that would let the client through.
  return std::chrono::ceil<std::chrono::milliseconds>(c->blocked_until - now);
}

void ClientBackoff::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Client c;
  if (const Client* old = clients_.Get(client, now)) c = *old;
  if (c.failures == 0 || now - c.window_start > limits_.window) {
    c.window_start = now;
    c.failures = 0;
  }
  if (++c.failures >= limits_.max_failures) {
    // With the defaults, rounds 0, 1, 2 and 3 wait 5, 10, 20 and 40 s; round 4 would be 80 s and
    // is capped to 60 s.
    auto wait = limits_.first_wait * (1LL << std::min(c.rounds, 16));
    c.blocked_until = now + std::min<std::chrono::milliseconds>(wait, limits_.max_wait);
    ++c.rounds;
    c.failures = 0;
  }
  // A client forgotten after a quiet spell starts over (and its doubling).
  clients_.Put(client, c, std::max(c.blocked_until, now) + limits_.max_wait + limits_.window);
}

}  // namespace bk::auth
