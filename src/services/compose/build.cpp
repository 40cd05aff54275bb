#include "services/compose/build.h"

#include <algorithm>
#include <ctime>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timefmt.h"

namespace bk::compose {

namespace {

std::string formatLocal(std::chrono::system_clock::time_point t) {
  return timefmt::FormatRFC3339Local(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

struct Task {
  BuildTaskStatus status;             // guarded by Impl::mu
  std::deque<BuildTaskEvent> events;  // oldest first; guarded by Impl::mu
  ContextPtr ctx;                     // the task's own context; Cancel() stops the build
  std::shared_ptr<DoneSignal> done;
};

BuildTaskStatus copyStatus(const Task& t) {
  BuildTaskStatus s = t.status;
  s.EventCount = static_cast<int64_t>(t.events.size());
  return s;
}

Error taskNotFound() { return Error("build task not found", ErrorKind::kNotFound); }

}  // namespace

// ---- records ----

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const BuildTaskStatus& s) {
  boost::json::object o;
  o["id"] = s.ID;
  o["projectName"] = s.ProjectName;
  o["status"] = s.Status;
  json::PutOmitEmpty(o, "error", s.Error);
  o["startedAt"] = s.StartedAt;
  json::PutOmitEmpty(o, "finishedAt", s.FinishedAt);
  o["eventCount"] = s.EventCount;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const BuildTaskEvent& e) {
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
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool DoneSignal::WaitFor(std::chrono::steady_clock::duration d, const ContextPtr& ctx) const {
  Context::Registration wake;
  if (ctx) {
    wake = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return raised_ || (ctx && ctx->Done()); });
  return raised_;
}

// ---- BuildManager ----

struct BuildManager::Impl {
  std::shared_ptr<Runtime> runtime;
  size_t max_events = kDefaultMaxEvents;
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Task>> tasks;  // guarded by mu
  std::deque<std::string> finished;                    // ids, oldest first; guarded by mu

  std::shared_ptr<Task> find(const std::string& id) const {  // REQUIRES: mu held
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second;
  }

  // Notes that a task has finished and forgets the oldest finished tasks
  // beyond kKeptFinished. REQUIRES: mu held exclusively.
  void retire(const std::string& id) {
    finished.push_back(id);
    while (finished.size() > kKeptFinished) {
      tasks.erase(finished.front());
      finished.pop_front();
    }
  }

  void appendEvent(const std::string& id, const StreamEvent& e) {
    std::unique_lock lock(mu);
    auto task = find(id);
    if (!task) return;
    BuildTaskEvent ev;
    ev.TaskID = id;
    ev.Sequence = task->events.empty() ? 1 : task->events.back().Sequence + 1;
    ev.Line = e.Line;
    ev.Stream = e.Stream;
    ev.Timestamp = e.Timestamp.empty() ? formatLocal(std::chrono::system_clock::now()) : e.Timestamp;
    task->events.push_back(std::move(ev));
    while (task->events.size() > max_events) task->events.pop_front();
  }

  // The task's thread: runs the build, records the final state, then raises
  // the done signal (so a reader woken by it sees the final state).
  static void run(std::shared_ptr<Impl> self, std::string id, std::string project, ContextPtr ctx) {
    Status st = self->runtime->StreamBuild(ctx, project, [&](const StreamEvent& e) { self->appendEvent(id, e); });
    std::string finished = formatLocal(std::chrono::system_clock::now());
    std::shared_ptr<DoneSignal> done;
    {
      std::unique_lock lock(self->mu);
      if (auto task = self->find(id)) {
        task->status.FinishedAt = finished;
        if (st) {
          task->status.Status = "succeeded";
        } else {
          task->status.Status = ctx->Done() ? "canceled" : "failed";
          task->status.Error = st.error().message;
        }
        done = task->done;
        self->retire(id);
      }
    }
    if (done) done->Raise();
  }
};

BuildManager::BuildManager(std::shared_ptr<Runtime> runtime, size_t max_events) : impl_(std::make_shared<Impl>()) {
  impl_->runtime = std::move(runtime);
  impl_->max_events = max_events == 0 ? kDefaultMaxEvents : max_events;
}

BuildManager::~BuildManager() {
  std::vector<ContextPtr> running;
  {
    std::shared_lock lock(impl_->mu);
    for (const auto& [id, task] : impl_->tasks) {
      if (task->status.Status == "running") running.push_back(task->ctx);
    }
  }
  for (const auto& ctx : running) ctx->Cancel();
}

Result<BuildTaskStatus> BuildManager::Start(const ContextPtr& ctx, const std::string& project_in) {
  std::string project = str::TrimSpace(project_in);
  if (project.empty()) return Fail("compose project name is required", ErrorKind::kInvalid);
  auto read = impl_->runtime->store()->Get(ctx, project);
  if (!read) return Fail(read.error());

  auto started = std::chrono::system_clock::now();
  auto task = std::make_shared<Task>();
  task->ctx = Context::WithCancel(Context::Background());
  task->done = std::make_shared<DoneSignal>();
  task->status.ProjectName = project;
  task->status.Status = "running";
  task->status.StartedAt = formatLocal(started);
  std::string id;
  {
    std::unique_lock lock(impl_->mu);
    // Ids are made from the start time in nanoseconds; a clash (two starts
    // within one clock tick) moves the later one on by a nanosecond.
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    do {
      id = project + "-" + std::to_string(nanos++);
    } while (impl_->tasks.count(id) != 0);
    task->status.ID = id;
    impl_->tasks.emplace(id, task);
  }
  if (!StartDetached([impl = impl_, id, project, ctx = task->ctx] { Impl::run(impl, id, project, ctx); })) {
    {
      std::unique_lock lock(impl_->mu);
      task->status.Status = "failed";
      task->status.Error = "start build thread: the system has no thread to spare";
      task->status.FinishedAt = formatLocal(std::chrono::system_clock::now());
      impl_->retire(id);
    }
    task->done->Raise();
  }
  return Snapshot(id);
}

Result<BuildTaskStatus> BuildManager::Stop(const std::string& id) {
  ContextPtr ctx;
  {
    std::shared_lock lock(impl_->mu);
    auto task = impl_->find(id);
    if (!task) return Fail(taskNotFound());
    ctx = task->ctx;
  }
  ctx->Cancel();
  return Snapshot(id);
}

Result<BuildTaskStatus> BuildManager::Snapshot(const std::string& id) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(taskNotFound());
  return copyStatus(*task);
}

Result<BuildManager::Events> BuildManager::EventsAfter(const std::string& id, int64_t after) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(taskNotFound());
  Events out;
  out.status = copyStatus(*task);
  out.finished = task->status.Status != "running";
  if (after < 0) after = 0;
  if (!task->events.empty()) {
    // Sequences of the kept lines are consecutive.
    int64_t first = task->events.front().Sequence;
    size_t skip = after >= first ? static_cast<size_t>(after - first + 1) : 0;
    if (skip < task->events.size()) out.events.assign(task->events.begin() + static_cast<std::ptrdiff_t>(skip),
                                                      task->events.end());
  }
  return out;
}

Result<std::shared_ptr<const DoneSignal>> BuildManager::Done(const std::string& id) const {
  std::shared_lock lock(impl_->mu);
  auto task = impl_->find(id);
  if (!task) return Fail(taskNotFound());
  return std::shared_ptr<const DoneSignal>(task->done);
}

}  // namespace bk::compose
