/*
 * Turns a project name into a compose command and hands it to the runner. Each operation reads the
 * project from the store, forms its command line with composeCommandLine (working directory and
 * args), then calls the runner's Run for captured output or Stream for per-line callbacks. A store
 * or command-line failure becomes the error, and nothing runs. ListProjects pairs each stored
 * project with a "ps -a --format json" run, parsed into services and an aggregate status. Delete
 * alone goes back to the store after the command, consulting the leftovers callback when "down"
 * fails.
 */
#include "services/compose/runtime.h"

#include <utility>

#include "services/compose/command_line.h"
#include "services/compose/service_status.h"

namespace bk::compose {

// Delegates to the three-argument constructor, so the only thing added here is a fresh runner for
// the "docker" program.
Runtime::Runtime(std::shared_ptr<Store> store, ProjectLeftovers leftovers)
    : Runtime(std::move(store), std::make_shared<DockerComposeRunner>(), std::move(leftovers)) {}

Runtime::Runtime(std::shared_ptr<Store> store, std::shared_ptr<CommandRunner> runner, ProjectLeftovers leftovers)
    : store_(std::move(store)), runner_(std::move(runner)), leftovers_(std::move(leftovers)) {}

// A store or command-line failure returns an outcome with an empty result and ExitCode 0, so
// callers must test ok() rather than the exit code.
CommandOutcome Runtime::run(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutcome outcome;
  auto project = store_->Get(ctx, name);
  if (!project) {
    outcome.error = project.error();
    return outcome;
  }
  auto line = composeCommandLine(*store_, *project, args);
  if (!line) {
    outcome.error = line.error();
    return outcome;
  }
  return runner_->Run(ctx, line->dir, project->Name, line->args);
}

Status Runtime::stream(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args,
                       const LineCallback& on_line, const WaitCallback& before_wait) {
  auto project = store_->Get(ctx, name);
  if (!project) return Fail(project.error());
  auto line = composeCommandLine(*store_, *project, args);
  if (!line) return Fail(line.error());
  return runner_->Stream(ctx, line->dir, project->Name, on_line, before_wait, line->args);
}

// The same two steps as run, with no extra args, and the formed line is discarded.
Status Runtime::Runnable(const ContextPtr& ctx, const std::string& name) {
  auto project = store_->Get(ctx, name);
  if (!project) return Fail(project.error());
  auto line = composeCommandLine(*store_, *project, {});
  if (!line) return Fail(line.error());
  return {};
}

Runtime::ProjectStatus Runtime::projectStatus(const ContextPtr& ctx, const Project& project) {
  ProjectStatus st;
  // "unknown" stays whenever the command line cannot form or the command fails; ListProjects then
  // replaces it with "error".
  st.status = "unknown";
  auto line = composeCommandLine(*store_, project, {"ps", "-a", "--format", "json"});
  if (!line) {
    st.error = line.error();
    return st;
  }
  CommandOutcome out = runner_->Run(ctx, line->dir, project.Name, line->args);
  if (!out.ok()) {
    st.error = out.error;
    return st;
  }
  // An empty or unparsable stdout gives no services, which aggregateStatus reports as "stopped".
  st.services = parseComposeServices(out.result.Stdout);
  st.status = aggregateStatus(st.services);
  return st;
}

Result<std::vector<Project>> Runtime::ListProjects(const ContextPtr& ctx) {
  auto projects = store_->List(ctx);
  if (!projects) return projects;
  // One ps command per project, run one after another under the same ctx; a project whose status
  // fails is marked "error" and the loop goes on.
  for (auto& p : *projects) {
    ProjectStatus st = projectStatus(ctx, p);
    p.Services = std::move(st.services);
    p.Status = st.status;
    if (st.error) {
      p.Status = "error";
      p.StatusMessage = st.error->message;
    }
  }
  return projects;
}

CommandOutcome Runtime::Start(const ContextPtr& ctx, const std::string& name) { return run(ctx, name, {"up", "-d"}); }

CommandOutcome Runtime::Stop(const ContextPtr& ctx, const std::string& name) { return run(ctx, name, {"stop"}); }

CommandOutcome Runtime::Restart(const ContextPtr& ctx, const std::string& name) {
  return run(ctx, name, {"restart"});
}

CommandOutcome Runtime::Recreate(const ContextPtr& ctx, const std::string& name) {
  return run(ctx, name, {"up", "-d", "--force-recreate"});
}

CommandOutcome Runtime::Delete(const ContextPtr& ctx, const std::string& name, bool remove_volumes) {
  std::vector<std::string> args = {"down", "--remove-orphans", "--timeout", "10"};
  if (remove_volumes) args.push_back("--volumes");
  // Read here as well as inside run, because the leftovers lookup needs project->Name; a missing
  // project returns before any command runs.
  auto project = store_->Get(ctx, name);
  if (!project) {
    CommandOutcome outcome;
    outcome.error = project.error();
    return outcome;
  }
  CommandOutcome outcome = run(ctx, name, args);
  if (!outcome.ok()) {
    // "down" failed: the folder goes only when the Engine shows nothing of
    // the project that "down" should have removed.
    if (!leftovers_) return outcome;
    auto left = leftovers_(ctx, project->Name);
    if (!left) {
      // Both messages are joined and the kind of the "down" error is kept.
      outcome.error = Error(outcome.error->message + "; cannot tell what of the project still runs: " +
                                left.error().message,
                            outcome.error->kind);
      return outcome;
    }
    if (!left->empty()) {
      std::string list;
      // For example, leftovers {"web-1", "net"} give "...; still present: web-1, net".
      for (const auto& l : *left) list += (list.empty() ? "" : ", ") + l;
      outcome.error = Error(outcome.error->message + "; still present: " + list, outcome.error->kind);
      return outcome;
    }
    // The outcome still carries down's stdout, stderr and nonzero exit code, yet now reads as ok.
    outcome.error.reset();
  }
  // A failed folder removal replaces the error while keeping the command's result, even when
  // "down" succeeded.
  if (auto st = store_->Delete(ctx, name); !st) outcome.error = st.error();
  return outcome;
}

CommandOutcome Runtime::Logs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                             const std::string& tail, const std::string& since, bool timestamps, bool follow) {
  return run(ctx, name, composeLogArgs(service, tail, since, timestamps, follow));
}

Status Runtime::StreamLogs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                           const std::string& tail, const std::string& since, bool timestamps,
                           const LineCallback& on_line, const WaitCallback& before_wait) {
  // Follow is always true here, unlike Logs, where the caller chooses.
  return stream(ctx, name, composeLogArgs(service, tail, since, timestamps, true), on_line, before_wait);
}

Status Runtime::StreamBuild(const ContextPtr& ctx, const std::string& name, const LineCallback& on_line) {
  // No before_wait is given, so build and action streams use the empty default.
  return stream(ctx, name, {"build", "--progress", "plain"}, on_line);
}

Status Runtime::StreamAction(const ContextPtr& ctx, const std::string& name, Action action,
                             const LineCallback& on_line) {
  return stream(ctx, name, ActionArgs(action), on_line);
}

}  // namespace bk::compose
