// Host commands as the adapters run them.
#include "services/platform/commands.h"

#include <chrono>

#include <gtest/gtest.h>

#include "fake_host.h"

namespace bk::platform {
namespace {

using testing::Ctx;
using testing::TempDir;
using bk::testing::WriteScript;

// commandOutput returns standard output trimmed of surrounding whitespace ("  \tword\n\n" becomes
// "word"). It returns "" on any failure: a nonzero exit, a missing path or a program not on PATH.
// So an empty result cannot tell failure from empty output.
TEST(CommandOutputTest, TrimmedOutputOrEmpty) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) { return WriteScript(dir / name, body); };
  EXPECT_EQ(commandOutput(Ctx(), script("ok", "printf '  \\tword\\n\\n'\n"), {}), "word");
  // Arguments are passed as separate argv entries with no shell, so "a b" stays one argument and
  // "*" is not expanded.
  EXPECT_EQ(commandOutput(Ctx(), script("args", "echo \"$1|$2\"\n"), {"a b", "*"}), "a b|*");
  EXPECT_EQ(commandOutput(Ctx(), script("fails", "echo word; exit 3\n"), {}), "");
  EXPECT_EQ(commandOutput(Ctx(), dir / "missing", {}), "");
  EXPECT_EQ(commandOutput(Ctx(), "bk-no-such-program-anywhere", {}), "");

  // runCommand reports a nonzero exit as "exit status N" and a program missing from PATH with an
  // exec-style not-found message.
  auto st = runCommand(Ctx(), script("status", "exit 4\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 4");
  st = runCommand(Ctx(), "bk-no-such-program-anywhere", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exec: \"bk-no-such-program-anywhere\": executable file not found in $PATH");
}

// On failure, standard error is trimmed and appended after ": ", with inner newlines kept;
// standard output is ignored.
TEST(CommandOutputTest, FailureCarriesStandardError) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) { return WriteScript(dir / name, body); };
  auto st = runCommand(Ctx(), script("says", "echo ignored; echo '  uci: Invalid argument  ' >&2; exit 1\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 1: uci: Invalid argument");
  st = runCommand(Ctx(), script("two", "printf 'first\\nsecond\\n' >&2; exit 2\n"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 2: first\nsecond");
  // Standard error of a command that succeeds is no failure.
  EXPECT_TRUE(runCommand(Ctx(), script("warns", "echo warning >&2\n"), {}));
  // A long text is cut.
  auto cut = internal::commandError(Error("exit status 1"), std::string(5000, 'x'));
  // Standard error longer than 1024 characters is cut to 1024 and marked with "...": 5000 'x'
  // become 1024 'x' followed by "...".
  EXPECT_EQ(cut.message, "exit status 1: " + std::string(1024, 'x') + "...");
  // Whitespace-only standard error adds nothing, and the error's kind survives the wrapping.
  EXPECT_EQ(internal::commandError(Error("exit status 1", ErrorKind::kNotFound), " \n").kind, ErrorKind::kNotFound);
}

TEST(CommandOutputTest, DeadlineKillsTheCommand) {
  TempDir dir;
  // exec makes sleep replace the shell, so killing the started process ends the sleep itself.
  std::string path = WriteScript(dir / "sleeper", "exec sleep 30\n");
  auto ctx = Context::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto st = runCommand(ctx, path, {});
  EXPECT_FALSE(st);
  // Finishing well under the 30-second sleep shows the command was killed at the deadline rather
  // than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace bk::platform
