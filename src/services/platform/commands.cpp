/*
 * Runs host programs for the adapters through proc::Run with output capped at 1 MiB. It either
 * returns trimmed standard output, or turns a failure into an error that carries standard error.
 */
#include "services/platform/commands.h"

#include "base/process.h"
#include "base/strings.h"

namespace bk::platform {
namespace {

// Host tools answer in a few words; more than this is not kept.
constexpr size_t kMaxCommandOutput = 1u << 20;
// The longest standard error carried in a command's failure.
constexpr size_t kMaxErrorText = 1024;

proc::Command MakeCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

}  // namespace

namespace internal {

Error commandError(const Error& failure, std::string_view stderr_text) {
  std::string text = str::TrimSpace(stderr_text);
  if (text.empty()) return failure;
  // The text is trimmed first and then cut to 1024 bytes plus "...", so 2000 bytes of standard
  // error become 1027 characters after the colon.
  if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText) + "...";
  return Error(failure.message + ": " + text, failure.kind);
}

}  // namespace internal

std::string commandOutput(const ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  // Every failure, whether at start or at exit, yields "", so callers cannot tell an error from
  // empty output.
  if (!out.ok()) return "";
  return str::TrimRight(str::TrimLeft(out.out, " \t\r\n\v\f"), " \t\r\n\v\f");
}

bk::Status runCommand(const ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  if (!out.ok()) return Fail(internal::commandError(*out.error, out.err));
  return {};
}

}  // namespace bk::platform
