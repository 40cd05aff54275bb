// Waiting, without a fixed sleep, until another thread of this process is
// blocked in a system call that waits for input: the moment at which a test
// may cancel or close what that thread is reading.
//
//   std::atomic<pid_t> tid{0};
//   std::thread reader([&] { tid = ::gettid(); n = body->Read(buf, sizeof buf); });
//   ASSERT_TRUE(WaitUntilBlocked(tid));
//   ctx->Cancel();
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace bk::testing {

// Whether the thread sleeps in poll, select, epoll, read or recv, read from
// /proc/self/task/TID/stat (state "S") and .../syscall (its number). A
// futex (a lock taken on the way) does not count.
inline bool BlockedInWait(pid_t tid) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') return false;
  std::ifstream sys(base + "/syscall");
  long nr = -1;
  if (!(sys >> nr)) return false;
  for (long waiting : {long{SYS_poll}, long{SYS_ppoll}, long{SYS_select}, long{SYS_pselect6}, long{SYS_epoll_wait},
                       long{SYS_epoll_pwait}, long{SYS_read}, long{SYS_recvfrom}, long{SYS_recvmsg}}) {
    if (nr == waiting) return true;
  }
  return false;
}

// Waits until the thread has published its id (non-zero) and sits in such
// a wait; false after the limit.
inline bool WaitUntilBlocked(const std::atomic<pid_t>& tid,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t t = tid.load();
    if (t != 0 && BlockedInWait(t)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace bk::testing
