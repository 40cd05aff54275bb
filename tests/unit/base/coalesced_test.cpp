#include "base/coalesced.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bk {
namespace {

using namespace std::chrono_literals;

// A callee whose calls are numbered 1, 2, ...; the first call waits until
// it is let go, so that callers can be made to come while it runs.
class HeldCallee {
 public:
  Result<int> Call(const ContextPtr& ctx) {
    int n = ++calls_;
    if (n == 1) {
      std::unique_lock lock(mu_);
      started_ = true;
      cv_.notify_all();
      while (!released_) {
        if (ctx && ctx->Done()) return Fail(*ctx->Err());
        cv_.wait_for(lock, 5ms);
      }
    }
    return n;
  }
  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

// Waits until n callers wait in g for a call of someone else's.
template <class T>
void AwaitWaiters(Coalesced<T>& g, size_t n) {
  while (g.Waiting() < n) std::this_thread::sleep_for(1ms);
}

TEST(CoalescedTest, CallersThatComeDuringACallShareTheNextOne) {
  Coalesced<int> g;
  HeldCallee callee;
  auto call = [&](const ContextPtr& ctx) { return callee.Call(ctx); };
  std::atomic<int> first{0};
  std::thread leader([&] { first = *g.Get(Context::Background(), call); });
  callee.WaitStarted();
  std::vector<int> got(6, 0);
  std::vector<std::thread> later;
  for (size_t i = 0; i < got.size(); ++i) {
    later.emplace_back([&, i] {
      auto r = g.Get(Context::Background(), call);
      got[i] = r ? *r : -1;
    });
  }
  AwaitWaiters(g, got.size());
  EXPECT_EQ(callee.calls(), 1);  // they wait: no call of their own while one runs
  callee.Release();
  leader.join();
  for (auto& t : later) t.join();
  EXPECT_EQ(first, 1);
  // None took the answer of the call that began before it came; all shared one.
  for (int v : got) EXPECT_EQ(v, 2);
  EXPECT_EQ(callee.calls(), 2);
}

TEST(CoalescedTest, ACallerAloneMakesItsOwnCallEachTime) {
  Coalesced<int> g;
  int calls = 0;
  for (int i = 1; i <= 3; ++i) {
    auto r = g.Get(Context::Background(), [&](const ContextPtr&) -> Result<int> { return ++calls; });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
}

TEST(CoalescedTest, ErrorsAreSharedLikeAnswers) {
  Coalesced<int> g;
  HeldCallee callee;
  std::atomic<int> calls{0};
  auto call = [&](const ContextPtr& ctx) -> Result<int> {
    if (++calls == 1) return callee.Call(ctx);
    return Fail("engine down");
  };
  std::thread leader([&] { (void)g.Get(Context::Background(), call); });
  callee.WaitStarted();
  std::vector<std::string> got(3);
  std::vector<std::thread> later;
  for (size_t i = 0; i < got.size(); ++i) {
    later.emplace_back([&, i] {
      auto r = g.Get(Context::Background(), call);
      got[i] = r ? "ok" : r.error().message;
    });
  }
  AwaitWaiters(g, got.size());
  callee.Release();
  leader.join();
  for (auto& t : later) t.join();
  for (const auto& m : got) EXPECT_EQ(m, "engine down");
  EXPECT_EQ(calls, 2);
}

// The caller that makes a call goes away during it: the others do not get
// its "context canceled", they make the next call.
TEST(CoalescedTest, TheCallersGoneAwayIsNotTheOthersError) {
  Coalesced<int> g;
  auto leaving = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto call = [&](const ContextPtr& ctx) -> Result<int> {
    int n = ++calls;
    if (ctx == leaving) {
      ctx->Wait();  // until its caller goes away
      return Fail(*ctx->Err());
    }
    return n;
  };
  // A first call holds the slot, so that both callers wait for the next one
  // and the first of them to wake makes it.
  HeldCallee holder;
  std::thread occupy([&] { (void)g.Get(Context::Background(), [&](const ContextPtr& c) { return holder.Call(c); }); });
  holder.WaitStarted();
  Result<int> left = Fail("not run");
  Result<int> stayed = Fail("not run");
  std::thread leaver([&] { left = g.Get(leaving, call); });
  std::thread stayer([&] { stayed = g.Get(Context::Background(), call); });
  AwaitWaiters(g, 2);
  holder.Release();
  occupy.join();
  while (calls == 0) std::this_thread::sleep_for(1ms);
  leaving->Cancel();
  leaver.join();
  stayer.join();
  ASSERT_TRUE(stayed) << stayed.error().message;
  if (!left) {
    EXPECT_EQ(left.error().message, "context canceled");
  }
}

TEST(CoalescedTest, AWaitingCallerWhoseContextEndsLeavesAtOnce) {
  Coalesced<int> g;
  HeldCallee callee;
  auto call = [&](const ContextPtr& ctx) { return callee.Call(ctx); };
  std::thread leader([&] { (void)g.Get(Context::Background(), call); });
  callee.WaitStarted();
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto r = g.Get(ctx, call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_EQ(callee.calls(), 1);
  callee.Release();
  leader.join();
  // The slot is free again.
  auto again = g.Get(Context::Background(), call);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);
}

TEST(CoalescedTest, ACallThatThrowsLeavesTheOthersToCallAgain) {
  Coalesced<int> g;
  HeldCallee callee;
  std::atomic<int> calls{0};
  auto call = [&](const ContextPtr& ctx) -> Result<int> {
    if (++calls == 1) {
      (void)callee.Call(ctx);
      throw std::runtime_error("boom");
    }
    return 7;
  };
  std::thread leader([&] { EXPECT_THROW((void)g.Get(Context::Background(), call), std::runtime_error); });
  callee.WaitStarted();
  Result<int> other = Fail("not run");
  std::thread waiter([&] { other = g.Get(Context::Background(), call); });
  AwaitWaiters(g, 1);
  callee.Release();
  leader.join();
  waiter.join();
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 7);
}

}  // namespace
}  // namespace bk
