// Threads with small stacks of their own.
#include "base/thread.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace bk {
namespace {

using namespace std::chrono_literals;

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Touches most of a 256 KiB stack, as a busy thread might.
void UseStack() {
  volatile char frame[200 * 1024];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
}

// The stacks of ended threads are given back, detached ones included: a
// burst of threads that each used most of their stack leaves no resident
// memory behind. (The C library's own cache of stacks would keep about
// 20 KiB of each, 2 MiB for this burst.)
TEST(ThreadTest, EndedThreadsGiveTheirStacksBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory under a sanitizer is mostly the sanitizer's";
#endif
  ::mallopt(M_ARENA_MAX, 1);  // no allocator arenas appear in between
  std::atomic<int> done{0};
  ASSERT_TRUE(StartDetached([&done] { ++done; }));  // the reaper exists from here on
  for (int i = 0; i < 500 && done < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  long before = ResidentKiB();
  // All alive at once, so that each has a stack of its own.
  done = 0;
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(StartDetached([&] {
      UseStack();
      ++ready;
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    }));
  }
  for (int i = 0; i < 500 && ready < 100; ++i) std::this_thread::sleep_for(10ms);
  release = true;
  for (int i = 0; i < 10; ++i) Thread::Start([] { UseStack(); })->join();
  ASSERT_TRUE(RunWithStack(1 << 20, [] { UseStack(); }));
  for (int i = 0; i < 500 && done < 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 100);
  long after = ResidentKiB();
  for (int i = 0; i < 200 && after - before > 512; ++i) {
    std::this_thread::sleep_for(10ms);
    after = ResidentKiB();
  }
  EXPECT_LE(after - before, 512) << "resident " << before << " KiB before, " << after << " KiB after";
}

TEST(ThreadTest, MovedThreadsJoinOnce) {
  std::atomic<int> runs{0};
  Thread a = *Thread::Start([&] { ++runs; });
  Thread b = std::move(a);
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.joinable());
  b.join();
  EXPECT_FALSE(b.joinable());
  Thread c = *Thread::Start([&] { ++runs; });  // the destructor joins
  c = *Thread::Start([&] { ++runs; });
  c.join();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace bk
