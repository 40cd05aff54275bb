/*
 * Runs child processes through proc::Run and Child::Start and checks what comes back: captured
 * stdout and stderr, the exit code, whether the program started at all, and an error whose text
 * uses the wording of Go's os/exec package. Run takes a Command of program, arguments, optional
 * working directory, extra environment entries and standard input, and returns everything at once.
 * Child::Start instead hands out the stdout descriptor, which ReadLines consumes before the test
 * calls Wait. When a context ends, the whole process group must be killed, not only the direct
 * child.
 */
#include "common/process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace bk::proc {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputsAndExitStatus) {
  auto out = proc::Run(Context::Background(), {"sh", {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  // A non-zero exit is reported as an error as well as through the exit code.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "exit status 3");
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  // The arguments go straight to the program, so $, ; and backticks reach echo unchanged.
  auto out = proc::Run(Context::Background(), {"echo", {"$HOME; rm -rf /", "`id`"}});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.out, "$HOME; rm -rf / `id`\n");
}

TEST(ProcessTest, WorkingDirectoryInputAndEnvironment) {
  // The fields are, in order: program, arguments, working directory, extra environment entries and
  // standard input.
  Command cmd{"sh", {"-c", "pwd; cat; echo \"$BK_X\""}, "/tmp", {"BK_X=y"}, std::string("typed\n")};
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(out.out, "/tmp\ntyped\ny\n");
}

TEST(ProcessTest, MissingProgram) {
  auto out = proc::Run(Context::Background(), {"bk-no-such-program", {}});
  // A program that never started reports -1 as its exit code.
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
  // The shell backgrounds sleep, records its pid, and waits on it. The grandchild inherits the
  // stdout pipe.
  auto out = proc::Run(ctx, {"sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "signal: killed");
  // A process ended by a signal has no exit code, so -1 is reported.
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
    // The state letter follows ") " after the command name. That name may itself contain
    // parentheses, hence rfind.
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = is_gone();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessTest, ChildPipesAndReadLines) {
  auto child = Child::Start(Context::Background(), {"sh", {"-c", "printf 'a\\nb\\r\\nlast'; exit 0"}});
  ASSERT_TRUE(child);
  std::vector<std::string> lines;
  auto st = ReadLines((*child)->StdoutFd(), 1024, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(st);
  EXPECT_TRUE((*child)->Wait());
  // Lines are split on \n only, so "b" keeps its \r. The last piece is delivered even though no
  // newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "last"}));
}

TEST(ProcessTest, ReadLinesRefusesOverlongLine) {
  auto child = Child::Start(Context::Background(), {"sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' x"}});
  ASSERT_TRUE(child);
  // 5000 bytes with no newline overrun the 1000-byte line limit.
  auto st = ReadLines((*child)->StdoutFd(), 1000, [](std::string_view) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "bufio.Scanner: token too long");
}

TEST(ProcessTest, LookPath) {
  EXPECT_TRUE(LookPath("sh"));
  // A name containing a slash is checked as a path directly and is not searched for.
  EXPECT_FALSE(LookPath("/nonexistent/prog"));
}

}  // namespace
}  // namespace bk::proc
