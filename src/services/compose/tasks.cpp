/*
 * Runs each compose task's job on a detached thread and keeps its status and output lines in one
 * table behind a reader-writer lock. Launch inserts the task and starts the thread, whose run
 * passes each line to appendEvent and then calls finish. finish records the outcome, moves the id
 * onto the finished queue and only then raises the task's DoneSignal. Readers (Snapshot,
 * EventsAfter, Done, Latest) take the shared lock and return copies. The threads hold their own
 * shared_ptr to Impl, so a thread that outlives the TaskManager still has the table.
 */
#include "services/compose/tasks.h"

#include <deque>
#include <map>
#include <shared_mutex>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/thread.h"
#include "base/timefmt.h"

namespace bk::compose {

namespace {

// Drops the sub-second part before formatting, so every timestamp here has whole seconds.
std::string formatLocal(std::chrono::system_clock::time_point t) {
  return timefmt::FormatRFC3339Local(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// ---- records ----

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TaskStatus& s) {
  // PutOmitEmpty leaves out action, error and finishedAt when they are empty; every other key is
  // always written.
  boost::json::object o;
  o["id"] = s.ID;
  o["projectName"] = s.ProjectName;
  json::PutOmitEmpty(o, "action", s.Action);
  o["status"] = s.Status;
  json::PutOmitEmpty(o, "error", s.Error);
  o["startedAt"] = s.StartedAt;
  json::PutOmitEmpty(o, "finishedAt", s.FinishedAt);
  o["eventCount"] = s.EventCount;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const TaskEvent& e) {
  boost::json::object o;
  o["taskId"] = e.TaskID;
  o["sequence"] = e.Sequence;
  o["line"] = e.Line;
  o["stream"] = e.Stream;
  o["timestamp"] = e.Timestamp;
  jv = std::move(o);
}

// ---- DoneSignal ----

void DoneSignal::Raise() {
  // Setting the flag under mu_ means a waiter cannot test its predicate, miss the flag and then
  // sleep past this notify.
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool DoneSignal::WaitFor(std::chrono::steady_clock::duration d, const ContextPtr& ctx) const {
  // When ctx ends, the callback wakes the waiter. It takes mu_ first, so the wake cannot land
  // between the predicate check and the sleep.
  Context::Registration wake;
  if (ctx) {
    wake = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return raised_ || (ctx && ctx->Done()); });
  // Returns the flag, not the reason for waking, so a timeout or an ended ctx both give false.
  return raised_;
}

// ---- TaskManager ----

struct TaskManager::Impl {
  struct Task {
    TaskStatus status;             // guarded by Impl::mu
    std::deque<TaskEvent> events;  // oldest first; guarded by Impl::mu
    ContextPtr ctx;                // the task's own context; Cancel() stops the command
    std::shared_ptr<DoneSignal> done;
    uint64_t order = 0;  // launch order within the manager
  };

  static TaskStatus copyStatus(const Task& t) {
    TaskStatus s = t.status;
    // The count is taken when the copy is made, so it is the number of lines kept, not the number
    // of lines ever produced.
    s.EventCount = static_cast<int64_t>(t.events.size());
    return s;
  }

  Options opts;
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Task>> tasks;  // guarded by mu
  std::deque<std::string> finished;                    // ids, oldest first; guarded by mu
  uint64_t launched = 0;                               // tasks launched so far; guarded by mu

  Error notFound() const { return Error(opts.not_found, ErrorKind::kNotFound); }

  std::shared_ptr<Task> find(const std::string& id) const {  // REQUIRES: mu held
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second;
  }

  // The project's running task, if any. REQUIRES: mu held.
  std::shared_ptr<Task> running(const std::string& project) const {
    for (const auto& [id, task] : tasks) {
      // A linear scan over every kept task; finished tasks never match because their Status is no
      // longer "running".
      if (task->status.ProjectName == project && task->status.Status == "running") return task;
    }
    return nullptr;
  }

  // Notes that a task has finished and forgets the oldest finished tasks
  // beyond kKeptFinished. REQUIRES: mu held exclusively.
  void retire(const std::string& id) {
    // Only finished ids enter this queue, so running tasks are never forgotten. With 50 kept, the
    // 51st finish erases the oldest finished task.
    finished.push_back(id);
    while (finished.size() > kKeptFinished) {
      tasks.erase(finished.front());
      finished.pop_front();
    }
  }

  void appendEvent(const std::string& id, const StreamEvent& e) {
    std::unique_lock lock(mu);
    auto task = find(id);
    // A line for a task already forgotten is dropped.
    if (!task) return;
    TaskEvent ev;
    ev.TaskID = id;
    // Numbering continues from the newest kept line, so trimming the front never reuses a number.
    // With max_events 2000, after 2001 lines the kept sequences are 2..2001.
    ev.Sequence = task->events.empty() ? 1 : task->events.back().Sequence + 1;
    ev.Line = e.Line;
    ev.Stream = e.Stream;
    ev.Timestamp = e.Timestamp.empty() ? formatLocal(std::chrono::system_clock::now()) : e.Timestamp;
    task->events.push_back(std::move(ev));
    while (task->events.size() > opts.max_events) task->events.pop_front();
  }

  // Records the final state, then raises the done signal (so a reader woken
  // by it sees the final state).
  void finish(const std::string& id, const Status& st, const ContextPtr& ctx) {
    // The time is read before the lock is taken, which keeps the exclusive section short.
    std::string finished_at = formatLocal(std::chrono::system_clock::now());
    std::shared_ptr<DoneSignal> done;
    {
      std::unique_lock lock(mu);
      if (auto task = find(id)) {
        task->status.FinishedAt = finished_at;
        if (st) {
          task->status.Status = "succeeded";
        } else {
          // An ended context means Stop or the destructor cancelled it, so the failure is reported
          // as "canceled".
          task->status.Status = ctx->Done() ? "canceled" : "failed";
          task->status.Error = st.error().message;
        }
        done = task->done;
        retire(id);
      }
    }
    // Raised after the lock is released and after the state is written, so a woken reader sees the
    // final status.
    if (done) done->Raise();
  }

  // The task's thread.
  static void run(std::shared_ptr<Impl> self, std::string id, TaskJob job, ContextPtr ctx) {
    // self keeps Impl alive for the whole job even if the TaskManager is destroyed meanwhile.
    Status st = job(ctx, [&](const StreamEvent& e) { self->appendEvent(id, e); });
    self->finish(id, st, ctx);
  }
};

TaskManager::TaskManager(Options opts) : impl_(std::make_shared<Impl>()) {
  if (opts.max_events == 0) opts.max_events = kDefaultMaxEvents;
  impl_->opts = std::move(opts);
}

// Contexts are collected under the shared lock and cancelled after it is released. The threads are
// not waited for.
TaskManager::~TaskManager() {
  std::vector<ContextPtr> running;
  {
    std::shared_lock lock(impl_->mu);
    for (const auto& [id, task] : impl_->tasks) {
      if (task->status.Status == "running") running.push_back(task->ctx);
    }
  }
  for (const auto& ctx : running) ctx->Cancel();
}

Result<TaskStatus> TaskManager::Launch(const std::string& project, const std::string& action, TaskJob job) {
  auto started = std::chrono::system_clock::now();
  auto task = std::make_shared<Impl::Task>();
  task->ctx = Context::WithCancel(Context::Background());
  task->done = std::make_shared<DoneSignal>();
  task->status.ProjectName = project;
  task->status.Action = action;
  task->status.Status = "running";
  task->status.StartedAt = formatLocal(started);
  std::string id;
  {
    // The busy check and the insert share one exclusive lock, so two concurrent launches for one
    // project cannot both pass.
    std::unique_lock lock(impl_->mu);
    if (impl_->opts.one_per_project) {
      if (auto busy = impl_->running(project)) {
        std::string what = busy->status.Action.empty() ? "a command" : busy->status.Action;
        return Fail("compose project " + project + " is busy: " + what + " is still running", ErrorKind::kConflict);
      }
    }
    // Ids are made from the start time in nanoseconds; a clash (two starts
    // within one clock tick) moves the later one on by a nanosecond.
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    // Two starts at nanos 1000 give "p-1000" and then "p-1001".
    do {
      id = project + "-" + std::to_string(nanos++);
    } while (impl_->tasks.count(id) != 0);
    task->status.ID = id;
    // A numeric launch order lets Latest avoid comparing id strings.
    task->order = ++impl_->launched;
    impl_->tasks.emplace(id, task);
  }
  if (!StartDetached([impl = impl_, id, job = std::move(job), ctx = task->ctx] { Impl::run(impl, id, job, ctx); })) {
    // The context is not cancelled here, so finish records "failed" and raises the done signal.
    impl_->finish(id, Fail("start task thread: the system has no thread to spare"), task->ctx);
  }
  return Snapshot(id);
}

Result<TaskStatus> TaskManager::Stop(const std::string& id) {
  ContextPtr ctx;
  {
    std::shared_lock lock(impl_->mu);
    auto task = impl_->find(id);
    if (!task) return Fail(impl_->notFound());
    ctx = task->ctx;
  }
  // Cancelled outside the lock. The snapshot taken next usually still shows "running" until the
  // thread calls finish.
  ctx->Cancel();
  return Snapshot(id);
}

Result<TaskStatus> TaskManager::Snapshot(const std::string& id) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(impl_->notFound());
  return Impl::copyStatus(*task);
}

Result<TaskManager::Events> TaskManager::EventsAfter(const std::string& id, int64_t after) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(impl_->notFound());
  Events out;
  out.status = Impl::copyStatus(*task);
  out.finished = task->status.Status != "running";
  if (after < 0) after = 0;
  if (!task->events.empty()) {
    // Sequences of the kept lines are consecutive.
    int64_t first = task->events.front().Sequence;
    // With kept sequences 5..10: after=7 gives skip 3 and returns 8..10; after=2 gives skip 0 and
    // returns all; after=20 gives skip 16, which is not less than size, so nothing is returned.
    size_t skip = after >= first ? static_cast<size_t>(after - first + 1) : 0;
    if (skip < task->events.size()) out.events.assign(task->events.begin() + static_cast<std::ptrdiff_t>(skip),
                                                      task->events.end());
  }
  return out;
}

Result<std::shared_ptr<const DoneSignal>> TaskManager::Done(const std::string& id) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(impl_->notFound());
  return std::shared_ptr<const DoneSignal>(task->done);
}

Result<std::string> TaskManager::Latest(const std::string& project) const {
  std::shared_lock lock(impl_->mu);
  const Impl::Task* newest = nullptr;
  for (const auto& [id, task] : impl_->tasks) {
    // Picks the highest launch order among the project's kept tasks, whether running or finished.
    if (task->status.ProjectName == project && (!newest || task->order > newest->order)) newest = task.get();
  }
  if (!newest) return Fail(impl_->notFound());
  return newest->status.ID;
}

}  // namespace bk::compose
