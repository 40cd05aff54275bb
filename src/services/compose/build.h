// Build tasks: each compose build ("build --progress plain") runs as a
// background task (tasks.h); a request starts it and gets the task's id at
// once, later requests follow its lines or stop it. Several builds of one
// project may run at the same time.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "services/compose/runtime.h"
#include "services/compose/tasks.h"

namespace bk::compose {

using BuildTaskStatus = TaskStatus;  // a build's status carries no "action"
using BuildTaskEvent = TaskEvent;

class BuildManager : public TaskManager {
 public:
  // Unknown ids fail with "build task not found".
  explicit BuildManager(std::shared_ptr<Runtime> runtime, size_t max_events = kDefaultMaxEvents);

  // Starts a build of the project (which must exist) and returns the new
  // task's status. "compose project name is required" for a blank name.
  Result<BuildTaskStatus> Start(const ContextPtr& ctx, const std::string& project);

 private:
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace bk::compose
