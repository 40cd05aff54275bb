// The real CommandRunner: host programs through the process facility.
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "services/acceleration/adapter.h"

namespace bk::acceleration {
namespace {

// Builds a command from program and arguments only; every other field of proc::Command keeps its
// default.
proc::Command Command(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

class RealRunner : public CommandRunner {
 public:
  bool Exists(const std::string& path) const override { return files::Exists(path); }
  Result<std::string> LookPath(const std::string& name) const override { return proc::LookPath(name); }
  Result<std::string> Output(const ContextPtr& ctx, const std::string& program,
                             const std::vector<std::string>& args) const override {
    // The output is read up to kMaxOutput bytes; a failed run hands its error back as the failure,
    // with no output.
    auto out = proc::Run(ctx, Command(program, args), kMaxOutput);
    if (out.error) return Fail(*out.error);
    // Surrounding whitespace, such as the trailing newline of a printed value, is trimmed so
    // callers get the bare value.
    return str::TrimSpace(out.out);
  }
  bk::Status Run(const ContextPtr& ctx, const std::string& program,
                 const std::vector<std::string>& args) const override {
    // Same run as Output, but only success or failure matters; the output is discarded.
    auto out = proc::Run(ctx, Command(program, args), kMaxOutput);
    if (out.error) return Fail(*out.error);
    return {};
  }

 private:
  // uci values and init script chatter are short; more is dropped.
  static constexpr size_t kMaxOutput = 1u << 20;
};

}  // namespace

std::shared_ptr<CommandRunner> realRunner() { return std::make_shared<RealRunner>(); }

}  // namespace bk::acceleration
