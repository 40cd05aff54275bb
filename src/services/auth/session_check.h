// The session check as the server runs it: answers are cached for a few
// seconds and the ubus calls that remain are limited in number, so that
// requests with made-up cookies cannot turn into one process each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "services/auth/expiring_map.h"
#include "services/auth/session.h"

namespace bk::auth {

struct SessionCheckLimits {
  std::chrono::milliseconds confirmed_for{5000};  // a login (and its rights) is trusted this long
  std::chrono::milliseconds refused_for{2000};    // a refused id is refused without asking this long
  std::chrono::milliseconds known_for{600'000};   // a login stays "known" (Known()) this long
  size_t max_confirmed = 256;                     // cached logins
  size_t max_refused = 1024;                      // cached refusals
  int max_running = 4;                            // validator calls at once
  std::chrono::milliseconds wait_for_slot{2000};  // longer: the check is busy
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Thread-safe. Entries are keyed by a salted SHA-256 of the session id;
// the id itself is never kept.
class SessionCheck {
 public:
  SessionCheck(std::shared_ptr<OpenWrtSessionValidator> validator, SessionCheckLimits limits = {});

  struct Outcome {
    SessionRights rights = SessionRights::NoLogin;
    bool asked = false;  // the validator was asked (not answered from the cache)
    bool busy = false;   // no validator slot came free in time: nothing is known
  };
  // The rights of the session; a cached answer when there is one.
  Outcome Check(const ContextPtr& ctx, const std::string& session_id);
  // True when the id was confirmed as a login within `known_for`: such a
  // session is not held back with the other requests of its address.
  bool Known(const std::string& session_id);

 private:
  struct Confirmed {
    SessionRights rights;
    std::chrono::steady_clock::time_point fresh_until;
  };
  std::string Key(const std::string& session_id) const;
  // A cached answer under mu_, if any.
  std::optional<SessionRights> Cached(const std::string& key, std::chrono::steady_clock::time_point now);

  std::shared_ptr<OpenWrtSessionValidator> validator_;
  SessionCheckLimits limits_;
  std::string salt_;
  std::mutex mu_;
  std::condition_variable slot_freed_;
  int running_ = 0;                      // guarded by mu_
  ExpiringMap<Confirmed> confirmed_;     // guarded by mu_; expires at known_for
  ExpiringMap<bool> refused_;            // guarded by mu_
};

}  // namespace bk::auth
