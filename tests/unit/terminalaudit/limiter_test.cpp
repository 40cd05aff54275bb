// The refusal limiter and the log throttle, on a clock the tests move.
#include "services/terminalaudit/limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace bk::terminalaudit {
namespace {

using std::chrono::seconds;

TEST(RefusalLimiterTest, TenPerAddressAndMinute) {
  RefusalLimiter limit;
  const auto t0 = Clock::time_point{} + seconds(1000);
  for (int i = 0; i < kRefusalsPerWindow; ++i) EXPECT_TRUE(limit.Allow("10.0.0.1", t0 + seconds(i))) << i;
  EXPECT_FALSE(limit.Allow("10.0.0.1", t0 + seconds(30)));
  EXPECT_FALSE(limit.Allow("10.0.0.1", t0 + seconds(59)));
  EXPECT_TRUE(limit.Allow("10.0.0.2", t0 + seconds(59)));  // another address has its own window
  EXPECT_EQ(limit.TakeDropped(), 2u);
  EXPECT_EQ(limit.TakeDropped(), 0u);
  EXPECT_TRUE(limit.Allow("10.0.0.1", t0 + seconds(60)));  // a new window
}

TEST(RefusalLimiterTest, TheTableOfAddressesIsBounded) {
  RefusalLimiter limit;
  const auto t0 = Clock::time_point{} + seconds(1000);
  for (size_t i = 0; i < kMaxTrackedAddresses; ++i) ASSERT_TRUE(limit.Allow("a" + std::to_string(i), t0));
  EXPECT_FALSE(limit.Allow("newcomer", t0 + seconds(10)));
  EXPECT_TRUE(limit.Allow("a1", t0 + seconds(10)));  // known addresses go on
  // Once the windows have ended, their entries make room.
  EXPECT_TRUE(limit.Allow("newcomer", t0 + seconds(61)));
}

TEST(RefusalLimiterTest, AddressOfARemote) {
  EXPECT_EQ(AddressOf("127.0.0.1:40312"), "127.0.0.1");
  EXPECT_EQ(AddressOf("[::1]:8192"), "::1");
  EXPECT_EQ(AddressOf("::1"), "::1");
  EXPECT_EQ(AddressOf("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(AddressOf(""), "");
}

TEST(ThrottleTest, OncePerIntervalWithTheNumberHeldBack) {
  Throttle t;
  const auto t0 = Clock::time_point{} + seconds(1000);
  uint64_t held = 99;
  EXPECT_TRUE(t.Allow(t0, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(t.Allow(t0 + seconds(i * 10), &held));
  EXPECT_TRUE(t.Allow(t0 + seconds(60), &held));
  EXPECT_EQ(held, 5u);
}

}  // namespace
}  // namespace bk::terminalaudit
