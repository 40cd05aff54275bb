/*
 * Tests the session-rights cache and the parts around it. ExpiringMap is a size-bounded map whose
 * entries expire at given times. SessionCheck asks an OpenWrt session validator for a session's
 * rights, caches logins and refusals for different times, and limits how many checks run at once.
 * ClientBackoff holds back an address after repeated refusals, and LineLimiter rations log lines.
 * UbusSessionValidator is run against a fake ubus script. Time is injected through
 * SessionCheckLimits::now or passed in directly, so expiry is tested without sleeping.
 */
#include "services/auth/session_check.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "services/auth/client_backoff.h"
#include "services/auth/denial_log.h"
#include "support/temp_dir.h"

namespace bk::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Grants "writer" everything and "reader" reading; counts its calls, and
// holds each call until released when `hold` is set.
class CountingValidator : public OpenWrtSessionValidator {
 public:
  // Validation reduces to rights: any answer but NoLogin counts as a valid session. It goes
  // through Rights, so it is counted as well.
  bool ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& id) override {
    return Rights(ctx, id) != SessionRights::NoLogin;
  }
  // Each call is counted before it blocks, so a test can wait for the count to rise and know a
  // check is in progress. The four known ids map to fixed rights; any other id is not a login.
  SessionRights Rights(const ContextPtr&, const std::string& id) override {
    ++calls;
    if (hold) release.get_future().wait();
    if (id == "writer") return SessionRights::Write;
    if (id == "reader") return SessionRights::Read;
    if (id == "nobody") return SessionRights::NoRights;
    return SessionRights::NoLogin;
  }
  // Atomic because Rights runs on the async thread in the concurrency test while the main thread
  // reads the count.
  std::atomic<int> calls{0};
  bool hold = false;
  // A held call waits on a future taken from this promise until the test sets its value.
  std::promise<void> release;
};

// A clock the test moves by hand. fn captures this, so the FakeClock must outlive every
// SessionCheck that calls it.
struct FakeClock {
  Clock::time_point t = Clock::now();
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// With capacity 2, putting an existing key refreshes its recency, so when c arrives the least
// recent entry, b, is dropped. A Get at an entry's expiry time returns null and removes the entry,
// shrinking size from 2 to 1.
TEST(ExpiringMapTest, ExpiresAndDropsTheLeastRecentWhenFull) {
  ExpiringMap<int> m(2);
  auto now = Clock::now();
  m.Put("a", 1, now + 10s);
  m.Put("b", 2, now + 10s);
  m.Put("a", 3, now + 10s);  // a is now the most recent
  m.Put("c", 4, now + 10s);  // b goes
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.Get("b", now), nullptr);
  ASSERT_NE(m.Get("a", now), nullptr);
  EXPECT_EQ(*m.Get("a", now), 3);
  EXPECT_EQ(m.Get("c", now + 10s), nullptr);  // expired
  EXPECT_EQ(m.size(), 1u);
}

TEST(SessionCheckTest, CachesLoginsAndRefusalsForTheirTimes) {
  auto v = std::make_shared<CountingValidator>();
  FakeClock clock;
  SessionCheckLimits limits;
  // Injecting the clock lets the steps below move time without sleeping.
  limits.now = clock.fn();
  SessionCheck check(v, limits);
  auto ctx = Context::Background();

  // Timeline: writer is asked at 0 s, cached at 4 s and asked again at 5 s, so a granted answer
  // lasts 5 s. forged is still cached at 1.9 s and asked again at 2.0 s, so a refusal lasts 2 s.
  // NoRights is a login without rights and is still cached 1 s later.
  struct Step { const char* id; Clock::duration advance; SessionRights want; bool asked; } steps[] = {
      {"writer", 0s, SessionRights::Write, true},
      {"writer", 4s, SessionRights::Write, false},  // within 5 s: cached
      {"writer", 1s, SessionRights::Write, true},   // 5 s after: asked again
      {"reader", 0s, SessionRights::Read, true},
      {"reader", 1s, SessionRights::Read, false},
      {"nobody", 0s, SessionRights::NoRights, true},
      {"nobody", 1s, SessionRights::NoRights, false},
      {"forged", 0s, SessionRights::NoLogin, true},
      {"forged", 1900ms, SessionRights::NoLogin, false},  // refusals: 2 s
      {"forged", 100ms, SessionRights::NoLogin, true},
  };
  int calls = 0;
  for (const auto& s : steps) {
    clock.t += s.advance;
    auto out = check.Check(ctx, s.id);
    // asked reports whether this call reached the validator; the running call count confirms it.
    EXPECT_EQ(out.rights, s.want) << s.id;
    EXPECT_EQ(out.asked, s.asked) << s.id;
    EXPECT_FALSE(out.busy);
    if (s.asked) ++calls;
    EXPECT_EQ(v->calls.load(), calls) << s.id;
  }
  // A login is "known" long after its answer went stale; a refusal never.
  clock.t += 5min;
  // Known uses a longer-lived record of logins. Writer, last checked at 5 s, is still known 5
  // minutes later but no longer 11 minutes later. A refusal is never known.
  EXPECT_TRUE(check.Known("writer"));
  EXPECT_FALSE(check.Known("forged"));
  EXPECT_FALSE(check.Known("never-seen"));
  clock.t += 6min;
  EXPECT_FALSE(check.Known("writer"));
}

TEST(SessionCheckTest, TheCacheIsBounded) {
  auto v = std::make_shared<CountingValidator>();
  SessionCheckLimits limits;
  // Refusals have their own capacity of 8, separate from the store of logins.
  limits.max_refused = 8;
  SessionCheck check(v, limits);
  auto ctx = Context::Background();
  // The writer's login is cached first; then 100 distinct refusals fill the refusal store and
  // overflow it.
  check.Check(ctx, "writer");
  for (int i = 0; i < 100; ++i) check.Check(ctx, "forged-" + std::to_string(i));
  // A flood of refusals does not push a login out of its cache.
  int before = v->calls;
  EXPECT_EQ(check.Check(ctx, "writer").rights, SessionRights::Write);
  EXPECT_EQ(v->calls, before);
  // Only the last 8 refusals are remembered.
  check.Check(ctx, "forged-99");
  EXPECT_EQ(v->calls, before);
  // forged-99, among the last 8 refusals, answered from cache. forged-0 was pushed out long ago,
  // so the validator is asked once more.
  check.Check(ctx, "forged-0");
  EXPECT_EQ(v->calls, before + 1);
}

TEST(SessionCheckTest, LimitsTheChecksRunningAtOnce) {
  auto v = std::make_shared<CountingValidator>();
  // Holding keeps the first check in the only slot until the release below.
  v->hold = true;
  SessionCheckLimits limits;
  limits.max_running = 1;
  limits.wait_for_slot = 100ms;
  SessionCheck check(v, limits);
  auto ctx = Context::Background();
  auto first = std::async(std::launch::async, [&] { return check.Check(ctx, "writer"); });
  while (v->calls.load() == 0) std::this_thread::yield();
  auto start = Clock::now();
  // With the single slot taken, the second check waits wait_for_slot and then gives up. It returns
  // busy with NoLogin and never calls the validator.
  auto second = check.Check(ctx, "reader");
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(second.rights, SessionRights::NoLogin);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(v->calls.load(), 1);
  v->release.set_value();
  EXPECT_EQ(first.get().rights, SessionRights::Write);
}

TEST(SessionCheckTest, ACheckCutShortIsNotCached) {
  auto v = std::make_shared<CountingValidator>();
  SessionCheck check(v);
  // A check whose context is already cancelled still reached the validator here, but its answer is
  // not stored. The next check asks again, so calls reach 2.
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  check.Check(ctx, "forged");
  check.Check(Context::Background(), "forged");
  EXPECT_EQ(v->calls.load(), 2);
}

TEST(ClientBackoffTest, HoldsBackAfterRepeatedRefusalsAndDoubles) {
  // With default limits, the tenth refusal within the window starts a 5 s hold. Ten more refusals
  // after that hold double it to 10 s. Holds are kept per address.
  BackoffLimits limits;
  ClientBackoff b(limits);
  auto t = Clock::now();
  for (int i = 0; i < 9; ++i) b.Failed("192.0.2.1", t);
  EXPECT_EQ(b.Wait("192.0.2.1", t), 0ms);
  b.Failed("192.0.2.1", t);
  EXPECT_EQ(b.Wait("192.0.2.1", t), 5s);
  EXPECT_EQ(b.Wait("192.0.2.2", t), 0ms);  // other addresses are not affected
  EXPECT_EQ(b.Wait("192.0.2.1", t + 5s), 0ms);
  for (int i = 0; i < 10; ++i) b.Failed("192.0.2.1", t + 5s);
  EXPECT_EQ(b.Wait("192.0.2.1", t + 5s), 10s);
  // Refusals spread wider than the window never add up.
  for (int i = 0; i < 30; ++i) b.Failed("192.0.2.3", t + i * 2s);
  // 30 refusals 2 s apart never gather enough within one window, so there is no wait at 60 s.
  EXPECT_EQ(b.Wait("192.0.2.3", t + 60s), 0ms);
}

TEST(ClientBackoffTest, TheWaitIsCapped) {
  ClientBackoff b;
  auto t = Clock::now();
  // Each round adds ten refusals and then jumps past the resulting wait. The doubling wait never
  // exceeds 60 s, and once reached it stays at exactly 60 s.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 10; ++i) b.Failed("a", t);
    auto w = b.Wait("a", t);
    EXPECT_LE(w, 60s);
    t += w;
  }
  for (int i = 0; i < 10; ++i) b.Failed("a", t);
  EXPECT_EQ(b.Wait("a", t), 60s);
}

TEST(LineLimiterTest, BurstThenOneLinePerIntervalAndCountsTheRest) {
  // The limiter allows a burst of 3 lines, then one line per 2 s. dropped is overwritten on each
  // allowed call, here from 99 to 0.
  LineLimiter l(3, 2s);
  auto t = Clock::now();
  uint64_t dropped = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(l.Allow(t, dropped));
    EXPECT_EQ(dropped, 0u);
  }
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(l.Allow(t + 1s, dropped));
  EXPECT_TRUE(l.Allow(t + 2s, dropped));
  // The line allowed at 2 s reports the 50 refused at 1 s. The one allowed at 4 s reports only the
  // single refusal at 3 s.
  EXPECT_EQ(dropped, 50u);
  EXPECT_FALSE(l.Allow(t + 3s, dropped));
  EXPECT_TRUE(l.Allow(t + 4s, dropped));
  EXPECT_EQ(dropped, 1u);
}

TEST(UbusValidatorTest, RightsComeFromTheAclGroup) {
  bk::testing::TempDir tmp;
  // The fake ubus script is found under BK_SOURCE_DIR, or under the working directory when that is
  // unset.
  std::string fake = std::string(std::getenv("BK_SOURCE_DIR") ? std::getenv("BK_SOURCE_DIR") : ".") +
                     "/tests/fakes/ubus";
  ::setenv("BK_FAKE_UBUS_VALID", "root1", 1);
  ::setenv("BK_FAKE_UBUS_GRANTS",
           "ro:luci-app-berth-keeper:read rw:luci-app-berth-keeper:write other:luci-app-other:write none:none:none", 1);
  auto ctx = Context::Background();
  // root1, which the fake treats as valid, gets Write. rw and ro get the right granted in the
  // luci-app-berth-keeper group. A grant in another group, or none at all, gives NoRights. Ids the
  // fake does not know, a blank one included, are not logins.
  struct Case { const char* id; SessionRights want; } cases[] = {
      {"root1", SessionRights::Write}, {"rw", SessionRights::Write},        {"ro", SessionRights::Read},
      {"other", SessionRights::NoRights}, {"none", SessionRights::NoRights}, {"unknown", SessionRights::NoLogin},
      {"00000000000000000000000000000000", SessionRights::NoLogin},           {" ", SessionRights::NoLogin},
  };
  UbusSessionValidator v(fake);
  for (const auto& c : cases) EXPECT_EQ(v.Rights(ctx, c.id), c.want) << c.id;
  // Another group name is another group.
  EXPECT_EQ(UbusSessionValidator(fake, "luci-app-other").Rights(ctx, "other"), SessionRights::Write);
  EXPECT_EQ(UbusSessionValidator(fake, "luci-app-other").Rights(ctx, "ro"), SessionRights::NoRights);
  // The time limit is a parameter.
  auto slow = bk::testing::WriteScript(tmp / "ubus-slow", "exec sleep 10\n");
  auto start = Clock::now();
  EXPECT_EQ(UbusSessionValidator(slow, "g", 100ms).Rights(ctx, "abc"), SessionRights::NoLogin);
  EXPECT_LT(Clock::now() - start, 2s);
  ::unsetenv("BK_FAKE_UBUS_VALID");
  ::unsetenv("BK_FAKE_UBUS_GRANTS");
}

TEST(UbusValidatorTest, AccessAnswers) {
  struct Case { const char* answer; bool granted; } cases[] = {
      {R"({"access": true})", true}, {R"({"access": false})", false}, {R"({"access": "true"})", false},
      {R"({})", false},             {"[true]", false},               {"", false},
  };
  // Only a JSON object whose access member is the boolean true grants access. A string "true", a
  // missing member, an array or empty text all refuse.
  for (const auto& c : cases) EXPECT_EQ(sessionAccessGranted(c.answer), c.granted) << c.answer;
}

}  // namespace
}  // namespace bk::auth
