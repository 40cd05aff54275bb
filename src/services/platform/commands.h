// Host commands as the adapters run them: under the caller's context, never
// through a shell, their output capped (host tools answer in a few words).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bk::platform {

// Runs the program (found on PATH unless it has a slash) and returns its
// trimmed standard output; "" when it could not start, failed or exited
// non-zero.
std::string commandOutput(const ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args);
// Runs the program for its exit status: on failure the process error
// ("exit status N", "signal: killed", "exec: ...") followed by what the
// program wrote to standard error (commandError).
bk::Status runCommand(const ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args);

namespace internal {

// "exit status 1: uci: Invalid argument": the failure's text, then the
// trimmed standard error (cut at 1 KiB) when there is any; the failure's kind
// is kept.
Error commandError(const Error& failure, std::string_view stderr_text);

}  // namespace internal

}  // namespace bk::platform
