#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/lines.h"

namespace bk::proc {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputsAndExitStatus) {
  auto out = proc::Run(Context::Background(), {"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "exit status 3");
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  auto out = proc::Run(Context::Background(), {"echo", {"$HOME; rm -rf /", "`id`"}});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.out, "$HOME; rm -rf / `id`\n");
}

TEST(ProcessTest, WorkingDirectoryInputAndEnvironment) {
  Command cmd{"sh", {"-c", "pwd; cat; echo \"$BK_X\""}, "/tmp", {"BK_X=y"}, std::string("typed\n")};
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(out.out, "/tmp\ntyped\ny\n");
}

TEST(ProcessTest, MissingProgram) {
  auto out = proc::Run(Context::Background(), {"bk-no-such-program", {}});
  EXPECT_FALSE(out.started);
  EXPECT_EQ(out.exit_code, -1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "exec: \"bk-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  // The grandchild keeps the pipe open; only a group kill ends the read.
  std::string pidfile = ::testing::TempDir() + "/bk-grandchild.pid";
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto out = proc::Run(ctx, {"sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "signal: killed");
  EXPECT_EQ(out.exit_code, -1);
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto is_gone = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = is_gone();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessTest, ChildPipesCarryBothOutputsToTheEnd) {
  auto child = Child::Start(Context::Background(), {"sh", {"-c", "printf 'a\\nb\\r\\nlast'; printf e >&2; exit 0"}});
  ASSERT_TRUE(child);
  auto drain = [](int fd) {
    std::vector<std::string> lines;
    lines::Splitter splitter(1024, lines::Overlong::kFail);
    auto emit = [&](std::string_view l) { lines.emplace_back(l); };
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      EXPECT_TRUE(splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), emit));
    }
    splitter.Finish(emit);
    return lines;
  };
  EXPECT_EQ(drain((*child)->StdoutFd()), (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(drain((*child)->StderrFd()), (std::vector<std::string>{"e"}));
  EXPECT_TRUE((*child)->Wait());
}

TEST(ProcessTest, LookPath) {
  EXPECT_TRUE(LookPath("sh"));
  EXPECT_FALSE(LookPath("/nonexistent/prog"));
}

}  // namespace
}  // namespace bk::proc
