/*
 * Caches and limits session checks. Check hashes the id with a per-instance salt and looks for an
 * answer in the confirmed or refused map under mu_. Without one, it waits for one of max_running
 * validator slots, asks the validator outside the lock, and stores the answer in one map while
 * erasing the key from the other. Known reads only the confirmed map, whose entries outlive their
 * freshness.
 */
#include "services/auth/session_check.h"

#include <openssl/evp.h>

#include <random>

namespace bk::auth {
namespace {

// 16 bytes, each the low byte of a random_device draw, so the same id gets a different key in each
// SessionCheck.
std::string RandomSalt() {
  std::random_device rd;
  std::string s(16, '\0');
  for (auto& c : s) c = static_cast<char>(rd() & 0xff);
  return s;
}

}  // namespace

SessionCheck::SessionCheck(std::shared_ptr<OpenWrtSessionValidator> validator, SessionCheckLimits limits)
    : validator_(std::move(validator)),
      limits_(std::move(limits)),
      salt_(RandomSalt()),
      confirmed_(limits_.max_confirmed),
      refused_(limits_.max_refused) {}

std::string SessionCheck::Key(const std::string& session_id) const {
  std::string input = salt_ + session_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::optional<SessionRights> SessionCheck::Cached(const std::string& key, std::chrono::steady_clock::time_point now) {
  // A confirmed entry lives until known_for but answers only until fresh_until; a stale one falls
  // through to the refused map or to a new call.
  if (auto* c = confirmed_.Get(key, now); c && c->fresh_until > now) return c->rights;
  if (refused_.Get(key, now)) return SessionRights::NoLogin;
  return std::nullopt;
}

bool SessionCheck::Known(const std::string& session_id) {
  std::string key = Key(session_id);
  std::lock_guard lock(mu_);
  return confirmed_.Get(key, limits_.now()) != nullptr;
}

SessionCheck::Outcome SessionCheck::Check(const ContextPtr& ctx, const std::string& session_id) {
  std::string key = Key(session_id);
  {
    std::unique_lock lock(mu_);
    if (auto cached = Cached(key, limits_.now())) return {*cached, false, false};
    // Wait for a slot; another request may answer this id meanwhile.
    auto deadline = std::chrono::steady_clock::now() + limits_.wait_for_slot;
    for (;;) {
      // The cache is checked again on every wake, so a waiter whose id was answered by another
      // request returns without calling the validator.
      if (auto cached = Cached(key, limits_.now())) return {*cached, false, false};
      if (running_ < limits_.max_running) break;
      if (ctx && ctx->Done()) return {SessionRights::NoLogin, false, true};
      // A wake before the deadline, or a timeout with a slot free, loops back; only a timeout with
      // every slot still taken reports busy.
      if (slot_freed_.wait_until(lock, deadline) == std::cv_status::timeout && running_ >= limits_.max_running)
        return {SessionRights::NoLogin, false, true};
    }
    ++running_;
  }
  // Called without the lock so that other requests can read the cache meanwhile; running_ already
  // counts this call.
  SessionRights rights = validator_->Rights(ctx, session_id);
  {
    std::lock_guard lock(mu_);
    --running_;
    auto now = limits_.now();
    // A check cut short by a client that left says nothing about the id.
    bool cut_short = ctx && ctx->Done();
    // A refusal drops any confirmed entry and a grant drops any refusal, so a key is never cached
    // in both maps; NoRights counts as a grant here.
    if (!cut_short && rights == SessionRights::NoLogin) {
      confirmed_.Erase(key);
      refused_.Put(key, true, now + limits_.refused_for);
    } else if (!cut_short) {
      refused_.Erase(key);
      confirmed_.Put(key, Confirmed{rights, now + limits_.confirmed_for}, now + limits_.known_for);
    }
  }
  // Wakes every waiter: each one checks the cache again, and one of them can take the freed slot.
  slot_freed_.notify_all();
  return {rights, true, false};
}

}  // namespace bk::auth
