// Holds back a client address after repeated refused sessions: after
// `max_failures` refusals within `window` it must wait `first_wait`, which
// doubles with each further round up to `max_wait`.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "services/auth/expiring_map.h"

namespace bk::auth {

struct BackoffLimits {
  int max_failures = 10;
  std::chrono::milliseconds window{10'000};
  std::chrono::milliseconds first_wait{5'000};
  std::chrono::milliseconds max_wait{60'000};
  size_t max_clients = 4096;  // addresses remembered; the least recent go first
};

// Thread-safe.
class ClientBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ClientBackoff(BackoffLimits limits = {}) : limits_(limits), clients_(limits.max_clients) {}

  // How long the client must still wait; zero when it may try.
  std::chrono::milliseconds Wait(const std::string& client, Clock::time_point now);
  // Notes a refused session of the client.
  void Failed(const std::string& client, Clock::time_point now);

 private:
  struct Client {
    Clock::time_point window_start;
    int failures = 0;
    int rounds = 0;  // waits imposed so far, for the doubling
    Clock::time_point blocked_until;
  };
  BackoffLimits limits_;
  std::mutex mu_;
  ExpiringMap<Client> clients_;  // guarded by mu_
};

}  // namespace bk::auth
