// Host commands as the adapters run them.
#include "base/command_runner.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bk::proc {
namespace {

using bk::testing::TempDir;
using bk::testing::WriteScript;

// Commands run under a background context unless a test builds a deadline.
ContextPtr Ctx() { return Context::Background(); }

// The trimmed output, or "" when the command failed.
std::string OutputOf(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args) {
  // value_or turns any failure, whether a non-zero exit, a missing file or an unknown program,
  // into "".
  return HostRunner()->Output(ctx, program, args).value_or("");
}

bk::Status RunOf(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args) {
  return HostRunner()->Run(ctx, program, args);
}

TEST(CommandOutputTest, TrimmedOutputOrEmpty) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) { return WriteScript(dir / name, body); };
  // Output trims surrounding spaces, tabs and newlines. The args case shows arguments reach the
  // script unsplit and unglobbed.
  EXPECT_EQ(OutputOf(Ctx(), script("ok", "printf '  \\tword\\n\\n'\n"), {}), "word");
  EXPECT_EQ(OutputOf(Ctx(), script("args", "echo \"$1|$2\"\n"), {"a b", "*"}), "a b|*");
  // Output is discarded on a non-zero exit, even when the command printed something.
  EXPECT_EQ(OutputOf(Ctx(), script("fails", "echo word; exit 3\n"), {}), "");
  EXPECT_EQ(OutputOf(Ctx(), dir / "missing", {}), "");
  EXPECT_EQ(OutputOf(Ctx(), "bk-no-such-program-anywhere", {}), "");

  auto st = RunOf(Ctx(), script("status", "exit 4\n"), {});
  ASSERT_FALSE(st);
  // Run errors read "exit status N". A program not found on PATH gets an exec-style message that
  // names it.
  EXPECT_EQ(st.error().message, "exit status 4");
  st = RunOf(Ctx(), "bk-no-such-program-anywhere", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exec: \"bk-no-such-program-anywhere\": executable file not found in $PATH");
}

TEST(CommandOutputTest, FailureCarriesStandardError) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) { return WriteScript(dir / name, body); };
  // Trimmed standard error is appended after a colon and standard output is ignored. Several
  // stderr lines keep their inner newline.
  auto st = RunOf(Ctx(), script("says", "echo ignored; echo '  uci: Invalid argument  ' >&2; exit 1\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1: uci: Invalid argument");
  st = RunOf(Ctx(), script("two", "printf 'first\\nsecond\\n' >&2; exit 2\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 2: first\nsecond");
  // Standard error of a command that succeeds is no failure.
  EXPECT_TRUE(RunOf(Ctx(), script("warns", "echo warning >&2\n"), {}));
  // A long text is cut.
  auto cut = CommandError(Error("exit status 1"), std::string(5000, 'x'));
  EXPECT_EQ(cut.message, "exit status 1: " + std::string(1024, 'x') + "...");
  // A text that is blank after trimming leaves the error's kind unchanged.
  EXPECT_EQ(CommandError(Error("exit status 1", ErrorKind::kNotFound), " \n").kind, ErrorKind::kNotFound);
}

TEST(CommandOutputTest, OutputFailureCarriesStandardError) {
  TempDir dir;
  // Output failures carry standard error the same way and drop the partial standard output.
  auto out = HostRunner()->Output(Ctx(), WriteScript(dir / "says", "echo partial; echo 'no such key' >&2; exit 1\n"), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "exit status 1: no such key");
}

TEST(CommandOutputTest, DeadlineKillsTheCommand) {
  TempDir dir;
  std::string path = WriteScript(dir / "sleeper", "exec sleep 30\n");
  // A 100 ms deadline against a 30 s sleep: the run must fail within 10 s, so the child is killed
  // rather than waited out.
  auto ctx = Context::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto st = RunOf(ctx, path, {});
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace bk::proc
