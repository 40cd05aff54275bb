#include "services/platform/commands.h"

#include "common/process.h"
#include "common/strings.h"

namespace bk::platform {
namespace {

// Host tools answer in a few words; more than this is not kept.
constexpr size_t kMaxCommandOutput = 1u << 20;

proc::Command MakeCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

}  // namespace

std::string commandOutput(const ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  if (!out.ok()) return "";
  return str::TrimRight(str::TrimLeft(out.out, " \t\r\n\v\f"), " \t\r\n\v\f");
}

bk::Status runCommand(const ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  if (!out.ok()) return Fail(*out.error);
  return {};
}

}  // namespace bk::platform
