#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

namespace bk::log {
namespace {

// Captures what the process logger writes to standard error.
std::string CaptureStderr(const std::function<void()>& fn) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(pipefd[1], STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  return out;
}

TEST(LogTest, LinesCarryLocalTimePrefixAndCannotBeForged) {
  std::string out = CaptureStderr([] {
    Printf("terminal session open container=%s", "abc\n2026/01/01 00:00:00 forged line");
    Printf("done\n");
  });
  std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} terminal session open container=abc\\n2026/01/01 00:00:00 forged line\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} done\n)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
}  // namespace bk::log
