// Host commands as the adapters run them: under the caller's context, never
// through a shell, their output capped (host tools answer in a few words).
// The one seam through which services touch host programs; tests give a
// runner of their own or the host runner with fake programs on PATH.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bk::proc {

// Host commands and file checks.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Whether a file-status query of the path succeeds.
  virtual bool Exists(const std::string& path) const = 0;
  // The path of an executable found on the search path.
  virtual Result<std::string> LookPath(const std::string& name) const = 0;
  // Runs the program (found on PATH unless it has a slash) and returns its
  // standard output trimmed of white space; on failure as Run.
  virtual Result<std::string> Output(const ContextPtr& ctx, const std::string& program,
                                     const std::vector<std::string>& args) const = 0;
  // Runs the program for its exit status: on failure the process error
  // ("exit status N", "signal: killed", "exec: ...") followed by what the
  // program wrote to standard error (CommandError).
  virtual bk::Status Run(const ContextPtr& ctx, const std::string& program,
                         const std::vector<std::string>& args) const = 0;
};

// Runs host programs directly (never through a shell); each is killed when
// its context ends.
std::shared_ptr<const CommandRunner> HostRunner();

// "exit status 1: uci: Invalid argument": the failure's text, then the
// trimmed standard error (cut at 1 KiB) when there is any; the failure's kind
// is kept.
Error CommandError(const Error& failure, std::string_view stderr_text);

}  // namespace bk::proc
