/*
 * Runs host programs for the adapters with their output capped, and turns failures into errors
 * that carry the program's trimmed standard error. HostRunner hands out a HostCommandRunner. Its
 * Output and Run both go through RunCaptured and differ only in whether the trimmed standard
 * output is returned.
 */
#include "base/command_runner.h"

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace bk::proc {
namespace {

// Host tools answer in a few words; more than this is not kept.
constexpr size_t kMaxCommandOutput = 1u << 20;
// The longest standard error carried in a command's failure.
constexpr size_t kMaxErrorText = 1024;

Output RunCaptured(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  return Run(ctx, cmd, kMaxCommandOutput);
}

class HostCommandRunner : public CommandRunner {
 public:
  bool Exists(const std::string& path) const override { return files::Exists(path); }
  Result<std::string> LookPath(const std::string& name) const override { return proc::LookPath(name); }
  Result<std::string> Output(const ContextPtr& ctx, const std::string& program,
                             const std::vector<std::string>& args) const override {
    auto out = RunCaptured(ctx, program, args);
    // The error joins the process failure with what the program wrote to standard error, so the
    // caller sees the tool's own reason.
    if (!out.ok()) return Fail(CommandError(*out.error, out.err));
    return str::TrimSpace(out.out);
  }
  bk::Status Run(const ContextPtr& ctx, const std::string& program,
                 const std::vector<std::string>& args) const override {
    auto out = RunCaptured(ctx, program, args);
    if (!out.ok()) return Fail(CommandError(*out.error, out.err));
    return {};
  }
};

}  // namespace

Error CommandError(const Error& failure, std::string_view stderr_text) {
  std::string text = str::TrimSpace(stderr_text);
  // Empty standard error returns the failure untouched, with no trailing ": ".
  if (text.empty()) return failure;
  // A 5000-byte message keeps its first 1024 bytes plus "...", which is 1027 bytes after the ": ".
  if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText) + "...";
  return Error(failure.message + ": " + text, failure.kind);
}

std::shared_ptr<const CommandRunner> HostRunner() { return std::make_shared<HostCommandRunner>(); }

}  // namespace bk::proc
