// Compose actions as background tasks (tasks.h): up, down, stop, restart,
// recreate and pull (action.h) of a project run on a thread of their own,
// their output lines kept and followed like a build's. At most one action of
// a project runs at a time; the synchronous Runtime operations are apart
// from this and unchanged.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "services/compose/action.h"
#include "services/compose/runtime.h"
#include "services/compose/tasks.h"

namespace bk::compose {

class ActionManager : public TaskManager {
 public:
  // Unknown ids fail with "compose action not found".
  explicit ActionManager(std::shared_ptr<Runtime> runtime, size_t max_events = kDefaultMaxEvents);

  // Starts the action of the project and returns the new task's status
  // (`action` holds its name). Before anything starts, the project must
  // read and its command line form (Runtime::Runnable: no linked compose
  // file or .env). Fails with "compose project name is required" for a
  // blank name, the store's or the command line's error, or (kConflict)
  // "compose project P is busy: A is still running".
  Result<TaskStatus> Start(const ContextPtr& ctx, const std::string& project, Action action);

 private:
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace bk::compose
