// Build tasks: each compose build runs on a thread of its own, its output
// lines are held in memory (the newest maxEvents per task), and requests
// read the task's state, follow its lines from a sequence number, or stop it.
// Running tasks are kept until they finish; of the finished ones, the
// newest kKeptFinished are kept, older ones are forgotten.
//
// Thread-safety: one reader-writer lock guards the task table and every
// task's status and lines; readers get copies, never the stored lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "base/error.h"
#include "services/compose/runtime.h"

namespace bk::compose {

struct BuildTaskStatus {
  std::string ID;           // "id"
  std::string ProjectName;  // "projectName": trimmed
  std::string Status;       // "status": "running", "succeeded", "failed" or "canceled"
  std::string Error;        // "error", omitted when empty: failure text of a failed or canceled task
  std::string StartedAt;    // "startedAt": RFC 3339 local
  std::string FinishedAt;   // "finishedAt", omitted when empty (while running)
  int64_t EventCount = 0;   // "eventCount": lines kept when the copy was taken
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const BuildTaskStatus& s);

struct BuildTaskEvent {
  std::string TaskID;     // "taskId"
  int64_t Sequence = 0;   // "sequence": 1 for the first line of the task, then +1 per line
  std::string Line;       // "line"
  std::string Stream;     // "stream": "stdout" or "stderr"
  std::string Timestamp;  // "timestamp"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const BuildTaskEvent& e);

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

class BuildManager {
 public:
  static constexpr size_t kDefaultMaxEvents = 2000;
  static constexpr size_t kKeptFinished = 50;

  explicit BuildManager(std::shared_ptr<Runtime> runtime, size_t max_events = kDefaultMaxEvents);
  // Cancels the tasks still running (their threads finish on their own).
  ~BuildManager();
  BuildManager(const BuildManager&) = delete;
  BuildManager& operator=(const BuildManager&) = delete;

  // Starts a build of the project (which must exist) and returns the new
  // task's status. "compose project name is required" for a blank name.
  Result<BuildTaskStatus> Start(const ContextPtr& ctx, const std::string& project);
  // Cancels the task (the build is killed) and returns its status as it is
  // now; the thread records "canceled" moments later.
  Result<BuildTaskStatus> Stop(const std::string& id);
  Result<BuildTaskStatus> Snapshot(const std::string& id) const;

  struct Events {
    std::vector<BuildTaskEvent> events;  // sequence > the given one, oldest first
    BuildTaskStatus status;
    bool finished = false;  // status is not "running"
  };
  // The kept lines newer than `after` (a negative value counts as 0).
  Result<Events> EventsAfter(const std::string& id, int64_t after) const;
  // The task's done signal.
  Result<std::shared_ptr<const DoneSignal>> Done(const std::string& id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bk::compose
