// proc::Run when poll fails: the error is reported, the child is ended and
// none of its pipes is left open. This test binary puts its own poll in
// front of the C library's, failing it on request.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "base/process.h"

namespace {

std::atomic<int> fail_polls{0};

}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  using PollFn = int (*)(struct pollfd*, nfds_t, int);
  static PollFn real = reinterpret_cast<PollFn>(::dlsym(RTLD_NEXT, "poll"));
  int left = fail_polls.load();
  while (left > 0 && !fail_polls.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    errno = ENOMEM;
    return -1;
  }
  return real(fds, nfds, timeout);
}

namespace bk::proc {
namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST(ProcessPollFailureTest, EndsTheChildAndClosesEveryPipe) {
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  fail_polls = 1;
  auto start = std::chrono::steady_clock::now();
  // Without the kill, the reap would wait for the sleeper.
  Output out = proc::Run(Context::Background(), Command{"sh", {"-c", "echo started; exec sleep 30"}, "", {}, "input"});
  fail_polls = 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "poll: cannot allocate memory");
  EXPECT_EQ(OpenDescriptors(), before);

  // The next run is unaffected.
  Output next = proc::Run(Context::Background(), Command{"sh", {"-c", "echo fine"}, "", {}, std::nullopt});
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(next.out, "fine\n");
}

}  // namespace
}  // namespace bk::proc
