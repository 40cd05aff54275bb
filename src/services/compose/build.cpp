/*
 * Runs compose builds as tasks, with no limit per project, after checking that the trimmed project
 * name reads from the store.
 */
#include "services/compose/build.h"

#include "base/strings.h"

namespace bk::compose {

BuildManager::BuildManager(std::shared_ptr<Runtime> runtime, size_t max_events)
    : TaskManager(Options{.max_events = max_events, .not_found = "build task not found"}),
      runtime_(std::move(runtime)) {}

Result<BuildTaskStatus> BuildManager::Start(const ContextPtr& ctx, const std::string& project_in) {
  std::string project = str::TrimSpace(project_in);
  if (project.empty()) return Fail("compose project name is required", ErrorKind::kInvalid);
  // The project read here is discarded; only a failure to read it matters.
  auto read = runtime_->store()->Get(ctx, project);
  if (!read) return Fail(read.error());
  // The empty action name gives the build's status no action.
  return Launch(project, "", [runtime = runtime_, project](const ContextPtr& task_ctx, const LineCallback& on_line) {
    return runtime->StreamBuild(task_ctx, project, on_line);
  });
}

}  // namespace bk::compose
