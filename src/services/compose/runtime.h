// The compose runtime: runs the store's projects through the Docker CLI's
// compose subcommand (command lines: command_line.h; the runner:
// runner.h), captures or streams the output, and reads each project's run
// state from "ps -a --format json" (service_status.h).
//
// The runtime keeps no state between calls and takes no lock; every process
// is tied to the caller's context and killed (with its process group) when
// the context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/compose/action.h"
#include "services/compose/project.h"
#include "services/compose/runner.h"
#include "services/compose/store.h"

namespace bk::compose {

// What the Engine still holds of a compose project (by its
// com.docker.compose.project label): one line per container or network,
// empty when nothing.
using ProjectLeftovers = std::function<Result<std::vector<std::string>>(const ContextPtr&, const std::string&)>;

class Runtime {
 public:
  // A runtime over the store that runs "docker" (DockerComposeRunner).
  explicit Runtime(std::shared_ptr<Store> store, ProjectLeftovers leftovers = {});
  Runtime(std::shared_ptr<Store> store, std::shared_ptr<CommandRunner> runner, ProjectLeftovers leftovers = {});

  const std::shared_ptr<Store>& store() const { return store_; }

  // Every project of the store with Status, StatusMessage and Services
  // filled; a project whose state cannot be read gets status "error".
  Result<std::vector<Project>> ListProjects(const ContextPtr& ctx);
  CommandOutcome Start(const ContextPtr& ctx, const std::string& name);     // up -d
  CommandOutcome Stop(const ContextPtr& ctx, const std::string& name);      // stop
  CommandOutcome Restart(const ContextPtr& ctx, const std::string& name);   // restart
  CommandOutcome Recreate(const ContextPtr& ctx, const std::string& name);  // up -d --force-recreate
  // "down --remove-orphans --timeout 10" (and "--volumes"), then the
  // project folder is deleted. When "down" fails (a compose file the CLI
  // refuses, no compose plugin) the folder is deleted all the same if the
  // Engine holds nothing of the project; otherwise the error names what
  // still runs and the folder stays.

  CommandOutcome Delete(const ContextPtr& ctx, const std::string& name, bool remove_volumes);
  CommandOutcome Logs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                      const std::string& tail, const std::string& since, bool timestamps, bool follow);
  Status StreamLogs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                    const std::string& tail, const std::string& since, bool timestamps,
                    const LineCallback& on_line, const WaitCallback& before_wait = {});
  // "build --progress plain", streamed.
  Status StreamBuild(const ContextPtr& ctx, const std::string& name, const LineCallback& on_line);
  // The action's arguments (action.h), streamed.
  Status StreamAction(const ContextPtr& ctx, const std::string& name, Action action, const LineCallback& on_line);
  // Whether a command of the project could start now: the project reads
  // and its command line forms (valid file names, no compose file or .env
  // that is a link), the checks every operation makes before it runs the
  // tool. Runs nothing.
  Status Runnable(const ContextPtr& ctx, const std::string& name);

  // The status of one project already read from the store: its services
  // and the aggregate, or the error of the status command.
  struct ProjectStatus {
    std::vector<Service> services;
    std::string status;
    std::optional<Error> error;
  };
  ProjectStatus projectStatus(const ContextPtr& ctx, const Project& project);

 private:
  CommandOutcome run(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args);
  Status stream(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args,
                const LineCallback& on_line, const WaitCallback& before_wait = {});

  std::shared_ptr<Store> store_;
  std::shared_ptr<CommandRunner> runner_;
  ProjectLeftovers leftovers_;
};

}  // namespace bk::compose
