#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, TimeoutEndsWithDeadlineText) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(2s));
  ASSERT_TRUE(ctx->Err());
  EXPECT_EQ(ctx->Err()->message, "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::kDeadline));
}

// A context that goes away before its deadline leaves the timer at once:
// a server answering many requests with long time limits holds nothing for
// the ones already answered.
TEST(ContextTest, DestroyedContextsLeaveTheTimer) {
  size_t before = Context::PendingDeadlines();
  {
    std::vector<ContextPtr> held;
    for (int i = 0; i < 1000; ++i) held.push_back(Context::WithTimeout(Context::Background(), 1h));
    EXPECT_EQ(Context::PendingDeadlines(), before + 1000);
  }
  EXPECT_EQ(Context::PendingDeadlines(), before);
  // One that ran out has left the timer before it ended.
  auto ctx = Context::WithTimeout(Context::Background(), 1ms);
  ctx->Wait();
  EXPECT_EQ(Context::PendingDeadlines(), before);
}

// The timer's thread sleeps until the earliest deadline and is woken only
// for an earlier one: a short deadline set after a long one still ends on
// time, and one set after it, still later, ends too.
TEST(ContextTest, AnEarlierDeadlineAfterALaterOneEndsOnTime) {
  auto later = Context::WithTimeout(Context::Background(), 1h);
  auto start = std::chrono::steady_clock::now();
  auto sooner = Context::WithTimeout(Context::Background(), 30ms);
  auto after = Context::WithTimeout(Context::Background(), 60ms);
  EXPECT_TRUE(sooner->WaitFor(10s));
  EXPECT_TRUE(after->WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(later->Done());
}

TEST(ContextTest, CancellingParentEndsChildrenButNotTheOtherWay) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(parent);
  sibling->Cancel();
  EXPECT_FALSE(parent->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->message, "context canceled");
}

TEST(ContextTest, ChildOfAnEndedParentStartsEnded) {
  auto parent = Context::WithTimeout(Context::Background(), 1ms);
  parent->Wait();
  auto child = Context::WithCancel(parent);
  ASSERT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message, "context deadline exceeded");
}

TEST(ContextTest, InterruptRunsOnceAndNotAfterRelease) {
  std::atomic<int> calls{0};
  auto ctx = Context::WithCancel(Context::Background());
  auto reg = ctx->OnDone([&] { calls++; });
  {
    auto released = ctx->OnDone([&] { calls += 100; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  auto late = ctx->OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ReleaseWaitsForARunningInterrupt) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx->Cancel(); });
  while (!started) std::this_thread::yield();
  reg.Release();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace bk
