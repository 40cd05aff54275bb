// Background compose commands: each task runs one streamed compose command
// (a build, an up, a pull, ...) on a thread of its own, its output lines are
// held in memory (the newest maxEvents per task), and requests read the
// task's state, follow its lines from a sequence number, or stop it. Running
// tasks are kept until they finish; of the finished ones, the newest
// kKeptFinished are kept, older ones are forgotten.
//
// TaskManager is the machinery; BuildManager (build.h) and ActionManager
// (actions.h) say which command a task runs.
//
// Thread-safety: one reader-writer lock guards the task table and every
// task's status and lines; readers get copies, never the stored lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "base/error.h"
#include "services/compose/runner.h"

namespace bk::compose {

struct TaskStatus {
  std::string ID;           // "id"
  std::string ProjectName;  // "projectName": trimmed
  std::string Action;       // "action", omitted when empty (builds): what the task runs
  std::string Status;       // "status": "running", "succeeded", "failed" or "canceled"
  std::string Error;        // "error", omitted when empty: failure text of a failed or canceled task
  std::string StartedAt;    // "startedAt": RFC 3339 local
  std::string FinishedAt;   // "finishedAt", omitted when empty (while running)
  int64_t EventCount = 0;   // "eventCount": lines kept when the copy was taken
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TaskStatus& s);

struct TaskEvent {
  std::string TaskID;     // "taskId"
  int64_t Sequence = 0;   // "sequence": 1 for the first line of the task, then +1 per line
  std::string Line;       // "line"
  std::string Stream;     // "stream": "stdout" or "stderr"
  std::string Timestamp;  // "timestamp"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TaskEvent& e);

// A one-shot signal, raised once when a task has finished; it stays raised.
class DoneSignal {
 public:
  void Raise();
  // Waits until the signal is raised, `d` has passed or ctx has ended
  // (whichever comes first); true when raised.
  bool WaitFor(std::chrono::steady_clock::duration d, const ContextPtr& ctx = nullptr) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

// What a task runs: one streamed compose command under the task's own
// context (cancelled by Stop), passing each output line to on_line.
using TaskJob = std::function<Status(const ContextPtr& ctx, const LineCallback& on_line)>;

class TaskManager {
 public:
  static constexpr size_t kDefaultMaxEvents = 2000;
  static constexpr size_t kKeptFinished = 50;

  struct Options {
    size_t max_events = kDefaultMaxEvents;  // 0 counts as the default
    std::string not_found = "task not found";  // the text of an unknown id
    // At most one running task per project: a second Launch for the
    // project fails (ErrorKind::kConflict) while the first runs.
    bool one_per_project = false;
  };

  explicit TaskManager(Options opts);
  // Cancels the tasks still running (their threads finish on their own).
  virtual ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Cancels the task (its command is killed) and returns its status as it
  // is now; the thread records "canceled" moments later.
  Result<TaskStatus> Stop(const std::string& id);
  Result<TaskStatus> Snapshot(const std::string& id) const;

  struct Events {
    std::vector<TaskEvent> events;  // sequence > the given one, oldest first
    TaskStatus status;
    bool finished = false;  // status is not "running"
  };
  // The kept lines newer than `after` (a negative value counts as 0).
  Result<Events> EventsAfter(const std::string& id, int64_t after) const;
  // The task's done signal.
  Result<std::shared_ptr<const DoneSignal>> Done(const std::string& id) const;
  // The id of the project's newest kept task (running or not).
  Result<std::string> Latest(const std::string& project) const;

  struct Impl;

 protected:
  // Runs job for `project` (trimmed and read by the caller) on a thread of
  // its own and returns the new task's status (it may already have lines,
  // or even have finished). The id is the project name, "-" and the start
  // time in nanoseconds. With one_per_project, "compose project P is busy:
  // A is still running" (kConflict) while a task of the project runs.
  Result<TaskStatus> Launch(const std::string& project, const std::string& action, TaskJob job);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bk::compose
