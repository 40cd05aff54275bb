/*
 * Tests the compose command runner, using small shell scripts in place of the docker CLI, either
 * found on PATH or passed to DockerComposeRunner by path. composeCommandError turns a failed
 * command and its stderr into one message; the table test checks it without running anything. The
 * other tests check four things: Run's captured output, exit code and error; Stream's splitting of
 * both pipes into line events; the wait callback after each batch of lines; and that ending the
 * context kills the process tree. Collected gathers events under a mutex, so callbacks and the
 * test's reads never touch the vector at once.
 */
#include "services/compose/runner.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "compose/test_support.h"
#include "support/scoped_env.h"

namespace bk::compose {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteScript;
using bk::testing::ScopedEnv;

// How failures map to messages. An exec not-found error, or stderr saying the executable is not
// found (in any case, as the last row shows), means no CLI. "not a docker command", "unknown
// command" or "unknown shorthand flag" means no plugin. Other non-blank stderr is returned
// trimmed. Blank stderr falls back to the error's own text.
TEST(ParseTest, ComposeCommandError) {
  struct Case {
    Error failure;
    std::string stderr_text;
    std::string want;
  } cases[] = {
      {Error("exec: \"docker\": executable file not found in $PATH", ErrorKind::kNotFound), "",
       "docker CLI is not available"},
      {Error("exit status 1"), "docker: 'compose' is not a docker command.\nSee 'docker --help'",
       "docker compose plugin is not available"},
      {Error("exit status 1"), "unknown command: docker compose\n\nRun 'docker --help'",
       "docker compose plugin is not available"},
      {Error("exit status 125"), "unknown shorthand flag: 'f' in -f\nSee 'docker --help'.\n\nUsage:  docker [OPTIONS]",
       "docker compose plugin is not available"},
      {Error("exit status 1"), "  no configuration file provided: not found\n", "no configuration file provided: not found"},
      {Error("exit status 2"), "", "exit status 2"},
      {Error("signal: killed"), " \n", "signal: killed"},
      {Error("exit status 1"), "Error: Executable File Not Found", "docker CLI is not available"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::composeCommandError(c.failure, c.stderr_text).message, c.want) << c.stderr_text;
  }
}

TEST(RecordsTest, JSONForms) {
  EXPECT_EQ(json::Marshal(boost::json::value_from(CommandResult{"o", "e", -1})), R"({"stdout":"o","stderr":"e","exitCode":-1})");
  EXPECT_EQ(json::Marshal(boost::json::value_from(StreamEvent{"l", "stderr", "t"})), R"({"line":"l","stream":"stderr","timestamp":"t"})");
}

// ---- DockerComposeRunner against small programs ----

class RunnerTest : public ::testing::Test {
 protected:
  // A fresh temp directory for each test holds the scripts and the folders used as PATH.
  TempDir tmp_;

  // An executable shell script in the temp dir.
  std::string Script(const std::string& name, const std::string& body) { return WriteScript(tmp_ / name, body); }

  struct Collected {
    std::mutex mu;
    std::vector<StreamEvent> events;
    LineCallback cb() {
      return [this](const StreamEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      };
    }
    // Gives the lines of one stream ("stdout" or "stderr") in the order they arrived.
    std::vector<std::string> Lines(const std::string& stream) {
      std::lock_guard lock(mu);
      std::vector<std::string> out;
      for (const auto& e : events) {
        if (e.Stream == stream) out.push_back(e.Line);
      }
      return out;
    }
  };
};

// An empty folder as PATH means no CLI, and a docker that rejects "compose" means no plugin. Only
// a docker that answers "compose version" counts as available. The good script exits 9 on any
// other arguments, so a different probe would fail this check.
TEST_F(RunnerTest, CheckComposeCLI) {
  std::filesystem::create_directories(tmp_ / "none");
  {
    ScopedEnv path("PATH", tmp_ / "none");
    EXPECT_EQ(CheckComposeCLI(Context::Background()), std::make_pair(false, std::string("docker CLI is not available")));
  }
  Script("bad/docker", "echo \"docker: '$1' is not a docker command.\" >&2; exit 1\n");
  {
    ScopedEnv path("PATH", tmp_ / "bad");
    EXPECT_EQ(CheckComposeCLI(Context::Background()),
              std::make_pair(false, std::string("docker compose plugin is not available")));
  }
  Script("good/docker", "[ \"$*\" = \"compose version\" ] || exit 9\necho 'Docker Compose version v2'\n");
  ScopedEnv path("PATH", tmp_ / "good");
  EXPECT_EQ(CheckComposeCLI(Context::Background()), std::make_pair(true, std::string("available")));
}

TEST_F(RunnerTest, RunCapturesOutputsExitCodeAndDirectory) {
  // The script echoes its arguments and working directory. Stdout therefore shows that the
  // arguments arrive as given and that the command runs in the given directory. On exit 3 the
  // error is the trimmed stderr, "err".
  std::string prog = Script("docker", "echo \"out $* in $(pwd)\"; echo err >&2; exit 3\n");
  DockerComposeRunner runner(prog);
  auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "ps"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.result.Stdout, "out compose ps in " + tmp_.path() + "\n");
  EXPECT_EQ(out.result.Stderr, "err\n");
  EXPECT_EQ(out.result.ExitCode, 3);
  EXPECT_EQ(out.error->message, "err");

  // No arguments and exit 0 give an ok outcome with ExitCode 0.
  std::string ok = Script("ok", "echo fine\n");
  out = DockerComposeRunner(ok).Run(Context::Background(), tmp_.path(), "web", {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result.ExitCode, 0);
}

// A missing CLI is reported differently by the two calls. Run gives the mapped message with
// ExitCode -1; Stream gives the raw exec error. When docker lacks the plugin, Run maps stderr,
// while Stream returns "exit status 1" and passes the stderr lines to the callback.
TEST_F(RunnerTest, MissingDockerAndMissingPlugin) {
  std::filesystem::create_directories(tmp_ / "empty");
  {
    ScopedEnv path("PATH", tmp_ / "empty");
    DockerComposeRunner runner;
    auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "up", "-d"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message, "docker CLI is not available");
    EXPECT_EQ(out.result.ExitCode, -1);
    auto st = runner.Stream(Context::Background(), tmp_.path(), "web", [](const StreamEvent&) {}, {}, {"compose"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "exec: \"docker\": executable file not found in $PATH");
  }
  // What the docker CLI prints when the compose plugin is missing.
  Script("bin/docker", "echo \"docker: '$1' is not a docker command.\" >&2\necho \"See 'docker --help'\" >&2\nexit 1\n");
  ScopedEnv path("PATH", tmp_ / "bin");
  DockerComposeRunner runner;
  auto out = runner.Run(Context::Background(), tmp_.path(), "web", {"compose", "up", "-d"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "docker compose plugin is not available");
  Collected got;
  auto st = runner.Stream(Context::Background(), tmp_.path(), "web", got.cb(), {}, {"compose", "logs", "-f"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1");
  EXPECT_EQ(got.Lines("stderr"),
            (std::vector<std::string>{"docker: 'compose' is not a docker command.", "See 'docker --help'"}));
}

TEST_F(RunnerTest, StreamSplitsBothPipesIntoLines) {
  // Worked numbers: with 64 KiB pieces, kMaxLine - 5 is 65531. "three" has no newline, so its
  // piece is "three" plus 65531 x's, and the other 70000 - 65531 = 4469 x's come as the next line.
  // "\r\n" is cut to "one", and a last stderr line with no newline, "e2", is still delivered.
  std::string prog = Script("docker",
                            "printf 'one\\r\\ntwo\\n' ; printf 'e1\\ne2' >&2; printf 'three'\n"
                            "head -c 70000 /dev/zero | tr '\\0' x; echo; echo after\n");
  Collected got;
  auto st = DockerComposeRunner(prog).Stream(Context::Background(), tmp_.path(), "web", got.cb(), {}, {});
  ASSERT_TRUE(st) << st.error().message;
  auto out = got.Lines("stdout");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "one");
  EXPECT_EQ(out[1], "two");
  // An over-long line is passed on in pieces of 64 KiB and the reader goes on.
  EXPECT_EQ(out[2], "three" + std::string(DockerComposeRunner::kMaxLine - 5, 'x'));
  EXPECT_EQ(out[3], std::string(70000 - (DockerComposeRunner::kMaxLine - 5), 'x'));
  EXPECT_EQ(out[4], "after");
  EXPECT_EQ(got.Lines("stderr"), (std::vector<std::string>{"e1", "e2"}));
  // Every event, from either pipe, carries a non-empty timestamp.
  for (const auto& e : got.events) EXPECT_FALSE(e.Timestamp.empty());
}

TEST_F(RunnerTest, StreamOfStderrOnlyAndFailure) {
  // Output on stderr alone is still streamed, and exit 4 becomes the Stream error "exit status 4".
  std::string prog = Script("docker", "echo a >&2; echo b >&2; exit 4\n");
  Collected got;
  auto st = DockerComposeRunner(prog).Stream(Context::Background(), tmp_.path(), "web", got.cb(), {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 4");
  EXPECT_TRUE(got.Lines("stdout").empty());
  EXPECT_EQ(got.Lines("stderr"), (std::vector<std::string>{"a", "b"}));
}

// Lines that arrive together are handed over before the reader waits, so
// a line printed alone reaches the consumer's batch end at once.
TEST_F(RunnerTest, StreamSignalsEachWaitAfterTheLinesThatArrived) {
  // a and b arrive together, then the 0.3 s pause makes the reader wait. The before_wait callback
  // adds "|" only after a line, so repeated waits with nothing new add a single mark.
  std::string prog = Script("docker", "printf 'a\\nb\\n'; sleep 0.3; echo c\n");
  std::mutex mu;
  std::vector<std::string> seen;  // lines, and "|" for each wait
  LineCallback on_line = [&](const StreamEvent& e) {
    if (e.Stream != "stdout") return;
    std::lock_guard lock(mu);
    seen.push_back(e.Line);
  };
  WaitCallback before_wait = [&] {
    std::lock_guard lock(mu);
    if (!seen.empty() && seen.back() != "|") seen.push_back("|");
  };
  auto st = DockerComposeRunner(prog).Stream(Context::Background(), tmp_.path(), "web", on_line, before_wait, {});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "|", "c", "|"}));
}

// Gone or a zombie waiting for init to reap it.
bool ProcessGone(pid_t pid) {
  // In /proc/<pid>/stat the state letter sits two characters after the last ')', since the command
  // name in parentheses may itself hold ')'. An empty or unreadable file counts as gone.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

pid_t ReadPid(const std::string& path) {
  // Polls up to 500 times at 10 ms, about 5 s, and accepts the text only once it ends in a
  // newline, so a half-written pid is never parsed. Gives -1 if the pid never appears.
  for (int i = 0; i < 500; ++i) {
    std::string text = ReadText(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Stream runs on a thread. Once the background sleep has written its pid, cancelling must make
// Stream return within 1 s with "signal: killed". The child must be gone or a zombie within about
// a second more, which shows the kill reaches the script's children too.
TEST_F(RunnerTest, EndingTheContextKillsASilentCommandAndItsChildren) {
  // The script starts a child (like the CLI starting its compose plugin)
  // and prints nothing.
  std::string pidfile = tmp_ / "child.pid";
  std::string prog = Script("docker", "sleep 300 &\necho $! > " + pidfile + "\nwait\n");
  auto ctx = Context::WithCancel(Context::Background());
  Collected got;
  std::atomic<bool> returned{false};
  Status result;
  std::thread t([&] {
    result = DockerComposeRunner(prog).Stream(ctx, tmp_.path(), "web", got.cb(), {}, {"compose", "logs", "-f"});
    returned = true;
  });
  pid_t child = ReadPid(pidfile);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(returned);
  auto start = std::chrono::steady_clock::now();
  ctx->Cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "signal: killed");
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << child << " still there";
  EXPECT_TRUE(got.events.empty());
}

TEST_F(RunnerTest, DeadlineKillsRun) {
  // The script prints one stderr line and then replaces itself with sleep, so the 2 s deadline has
  // to kill it. The result is ExitCode -1, with the stderr line as the error.
  std::string prog = Script("docker", "echo partial >&2; exec sleep 300\n");
  // Time enough for the tool's first line on a busy machine.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto out = DockerComposeRunner(prog).Run(ctx, tmp_.path(), "web", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_EQ(out.error->message, "partial");
  // The same context has now expired, so a second Run gives "context deadline exceeded" rather
  // than the script's output.
  auto later = DockerComposeRunner(prog).Run(ctx, tmp_.path(), "web", {});
  EXPECT_EQ(later.error->message, "context deadline exceeded");
}

}  // namespace
}  // namespace bk::compose
