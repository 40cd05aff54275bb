// The compose runtime: runs the store's projects through the Docker CLI's
// compose subcommand ("docker compose -f FILE... -p NAME ARGS..." in the
// project directory), captures or streams the output, and reads each
// project's run state from "ps -a --format json".
//
// The runtime keeps no state between calls and takes no lock; every process
// is tied to the caller's context and killed (with its process group) when
// the context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "services/compose/store.h"

namespace bk::compose {

// The whole output of one command.
struct CommandResult {
  std::string Stdout;
  std::string Stderr;
  // 0 on success; the exit status of a command that exited; -1 when it was
  // killed by a signal or did not start.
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
  std::string Line;       // without "\n" (and a "\r" before it)
  std::string Stream;     // "stdout" or "stderr"
  std::string Timestamp;  // time read, RFC 3339 local
};

// Called from the two output reader threads of a streamed command, possibly
// at the same time: callers that write to shared state serialise.
using LineCallback = std::function<void(const StreamEvent&)>;

boost::json::value ToJSON(const CommandResult& r);
boost::json::value ToJSON(const StreamEvent& e);

// Runs compose command lines. `args` start after the program ("compose",
// "-f", ...). The project name is informational (it stands in the args).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome Run(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                             const std::vector<std::string>& args) = 0;
  virtual Status Stream(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                        const LineCallback& on_line, const std::vector<std::string>& args) = 0;
};

// Runs the program "docker" found on PATH.
class DockerComposeRunner : public CommandRunner {
 public:
  // The longest output line a stream passes on; the rest of a longer line is
  // dropped (the reader keeps going, so the command never blocks on a full
  // pipe).
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit DockerComposeRunner(std::string program = "docker") : program_(std::move(program)) {}
  CommandOutcome Run(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                     const std::vector<std::string>& args) override;
  Status Stream(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                const LineCallback& on_line, const std::vector<std::string>& args) override;

 private:
  std::string program_;
};

class Runtime {
 public:
  // A runtime over the store that runs "docker" (DockerComposeRunner).
  explicit Runtime(std::shared_ptr<Store> store);
  Runtime(std::shared_ptr<Store> store, std::shared_ptr<CommandRunner> runner);

  const std::shared_ptr<Store>& store() const { return store_; }

  // Every project of the store with Status, StatusMessage and Services
  // filled; a project whose state cannot be read gets status "error".
  Result<std::vector<Project>> ListProjects(const ContextPtr& ctx);
  CommandOutcome Start(const ContextPtr& ctx, const std::string& name);     // up -d
  CommandOutcome Stop(const ContextPtr& ctx, const std::string& name);      // stop
  CommandOutcome Restart(const ContextPtr& ctx, const std::string& name);   // restart
  CommandOutcome Recreate(const ContextPtr& ctx, const std::string& name);  // up -d --force-recreate
  // "down"; only when it succeeded the project folder is deleted.
  CommandOutcome Delete(const ContextPtr& ctx, const std::string& name, bool remove_volumes);
  CommandOutcome Logs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                      const std::string& tail, const std::string& since, bool timestamps, bool follow);
  Status StreamLogs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                    const std::string& tail, const std::string& since, bool timestamps,
                    const LineCallback& on_line);
  // "build --progress plain", streamed.
  Status StreamBuild(const ContextPtr& ctx, const std::string& name, const LineCallback& on_line);

  // The status of one project already read from the store: its services
  // and the aggregate, or the error of the status command.
  struct ProjectStatus {
    std::vector<Service> services;
    std::string status;
    std::optional<Error> error;
  };
  ProjectStatus projectStatus(const ContextPtr& ctx, const Project& project);

 private:
  // The project's directory and "compose -f ... -p NAME" + args.
  Result<std::pair<std::string, std::vector<std::string>>> commandLine(const Project& project,
                                                                       const std::vector<std::string>& args);
  CommandOutcome run(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args);
  Status stream(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args,
                const LineCallback& on_line);

  std::shared_ptr<Store> store_;
  std::shared_ptr<CommandRunner> runner_;
};

// Whether the "docker" program on PATH and its compose plugin can be used:
// {false, "docker CLI is not available"} when there is no "docker";
// {false, "docker compose plugin is not available"} when "docker compose
// version" fails within ctx; else {true, "available"}.
std::pair<bool, std::string> CheckComposeCLI(const ContextPtr& ctx);

// ---- helpers, exposed for tests ----

// The error of a failed compose command: "docker CLI is not available",
// "docker compose plugin is not available", else the trimmed error output
// or, when that is empty, the failure's own text.
Error composeCommandError(const Error& failure, std::string_view stderr_text);
// "logs" "--tail" T ["--since" S] ["--timestamps"] ["-f"] [SERVICE].
std::vector<std::string> composeLogArgs(const std::string& service, const std::string& tail,
                                        const std::string& since, bool timestamps, bool follow);
// The services of "ps --format json" output: one JSON array, or one object
// per line.
std::vector<Service> parseComposeServices(std::string_view output);
std::string normalizeServiceStatus(std::string_view raw);
std::string aggregateStatus(const std::vector<Service>& services);
std::string stringField(const boost::json::object& o, std::string_view key);
int64_t intField(const boost::json::object& o, std::string_view key);
std::vector<Port> parsePublishers(const boost::json::value* field);

}  // namespace bk::compose
