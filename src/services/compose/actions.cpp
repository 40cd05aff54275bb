/*
 * Runs compose actions as tasks under a manager set to one task per project. Start trims the name
 * and checks Runnable before Launch streams the action on its own thread.
 */
#include "services/compose/actions.h"

#include "base/strings.h"

namespace bk::compose {

ActionManager::ActionManager(std::shared_ptr<Runtime> runtime, size_t max_events)
    : TaskManager(Options{.max_events = max_events, .not_found = "compose action not found", .one_per_project = true}),
      runtime_(std::move(runtime)) {}

Result<TaskStatus> ActionManager::Start(const ContextPtr& ctx, const std::string& project_in, Action action) {
  std::string project = str::TrimSpace(project_in);
  if (project.empty()) return Fail("compose project name is required", ErrorKind::kInvalid);
  // Checked before launch, so a project that cannot run fails the request itself and no failed
  // task is created.
  if (auto st = runtime_->Runnable(ctx, project); !st) return Fail(st.error());
  return Launch(project, ActionName(action),
                [runtime = runtime_, project, action](const ContextPtr& task_ctx, const LineCallback& on_line) {
                  return runtime->StreamAction(task_ctx, project, action, on_line);
                });
}

}  // namespace bk::compose
