// Running compose command lines: the records of a command's outcome and of
// one streamed output line, the CommandRunner seam the runtime drives, and
// its real form, which runs the Docker CLI ("docker compose ...") without a
// shell. Every process is tied to the caller's context and killed (with its
// process group) when the context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "base/error.h"

namespace bk::compose {

// The whole output of one command.
struct CommandResult {
  std::string Stdout;    // "stdout"
  std::string Stderr;    // "stderr"
  // "exitCode": 0 on success; the exit status of a command that exited; -1
  // when it was killed by a signal or did not start.
  int64_t ExitCode = 0;
};

// A command's result and, when it failed, the error to report.
struct CommandOutcome {
  CommandResult result;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// One output line of a streamed command.
struct StreamEvent {
  std::string Line;       // "line": without "\n" (and a "\r" before it)
  std::string Stream;     // "stream": "stdout" or "stderr"
  std::string Timestamp;  // "timestamp": time read, RFC 3339 local
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CommandResult& r);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StreamEvent& e);

// Called from the two output reader threads of a streamed command, possibly
// at the same time: callers that write to shared state serialise.
using LineCallback = std::function<void(const StreamEvent&)>;
// Runs on a reader thread when it has handed over every line that had
// arrived and is about to wait for more: the moment to send on what was
// gathered. May be empty.
using WaitCallback = std::function<void()>;

// Runs compose command lines. `args` start after the program ("compose",
// "-f", ...). The project name is informational (it stands in the args).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome Run(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                             const std::vector<std::string>& args) = 0;
  virtual Status Stream(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                        const LineCallback& on_line, const WaitCallback& before_wait,
                        const std::vector<std::string>& args) = 0;
};

// Runs the program "docker" found on PATH.
class DockerComposeRunner : public CommandRunner {
 public:
  // The longest output line a stream passes on; a longer line is passed on
  // in pieces of this size (the reader keeps going, so the command never
  // blocks on a full pipe).
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit DockerComposeRunner(std::string program = "docker") : program_(std::move(program)) {}
  CommandOutcome Run(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                     const std::vector<std::string>& args) override;
  Status Stream(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                const LineCallback& on_line, const WaitCallback& before_wait,
                const std::vector<std::string>& args) override;

 private:
  std::string program_;
};

// Whether the "docker" program on PATH and its compose plugin can be used:
// {false, "docker CLI is not available"} when there is no "docker";
// {false, "docker compose plugin is not available"} when "docker compose
// version" fails within ctx; else {true, "available"}.
std::pair<bool, std::string> CheckComposeCLI(const ContextPtr& ctx);

// ---- helpers, exposed for tests ----
namespace internal {

// The error of a failed compose command: "docker CLI is not available",
// "docker compose plugin is not available", else the trimmed error output
// or, when that is empty, the failure's own text.
Error composeCommandError(const Error& failure, std::string_view stderr_text);

}  // namespace internal

}  // namespace bk::compose
