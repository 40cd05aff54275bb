#include "base/context.h"

#include <map>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace bk {
namespace {

// One process-wide thread ends contexts whose deadline has passed. A
// context leaves the timer when it is destroyed, so a request that ends
// early leaves nothing behind until its deadline.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // The entry's id; 0 when the timer's thread cannot start, so that no
  // deadline could ever fire.
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) started_ = StartDetached([this] { Loop(); });
    if (!started_) return 0;
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(ctx));
    // The thread wakes by itself at the time it waits for; only an earlier
    // deadline needs it now (a request after request wakes it no more).
    if (when < armed_) cv_.notify_one();
    return id;
  }

  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        armed_ = Context::Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto when = entries_.begin()->first.first;
      if (Context::Clock::now() < when) {
        armed_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      auto ctx = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      if (!ctx) continue;
      lock.unlock();
      ctx->End(ErrorKind::kDeadline);
      ctx.reset();  // the context may be destroyed here: it removes itself under mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;                           // guarded by mu_
  bool started_ = false;                           // guarded by mu_
  // When the thread wakes by itself; min() while it is busy.
  Context::Clock::time_point armed_ = Context::Clock::time_point::min();  // guarded by mu_
};

std::string ContextErrorText(ErrorKind kind) {
  return kind == ErrorKind::kDeadline ? "context deadline exceeded" : "context canceled";
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::Release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Remove(id_);
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::Background() {
  static ContextPtr background(new Context());
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    ctx->Attach(parent);
  }
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration d) {
  ContextPtr ctx(new Context());
  auto when = Clock::now() + d;
  ctx->deadline_ = when;
  if (parent) {
    if (parent->deadline_ && *parent->deadline_ < when) ctx->deadline_ = parent->deadline_;
    ctx->Attach(parent);
  }
  ctx->timer_id_ = DeadlineTimer::Get().Add(when, ctx);
  ctx->timer_when_ = when;
  // Without the timer the deadline could not fire: the context ends now
  // rather than never.
  if (ctx->timer_id_ == 0) ctx->End(ErrorKind::kDeadline);
  return ctx;
}

void Context::Attach(const ContextPtr& parent) {
  std::weak_ptr<Context> weak = shared_from_this();
  parent_link_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto self = weak.lock()) {
      auto err = parent_raw->Err();
      self->End(err ? err->kind : ErrorKind::kCanceled);
    }
  });
}

size_t Context::PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

Context::~Context() {
  if (timer_id_ != 0) DeadlineTimer::Get().Remove({timer_when_, timer_id_});
  parent_link_.Release();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  if (!err_) return std::nullopt;
  return Error(ContextErrorText(*err_), *err_);
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      interrupts_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

void Context::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  interrupts_.erase(id);
  // Wait while End() runs this very interrupt, so that after Release() the
  // interrupt no longer touches what its owner is about to destroy.
  if (running_thread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_id_ != id; });
}

void Context::End(ErrorKind kind) {
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = kind;
  cv_.notify_all();
  while (!interrupts_.empty()) {
    auto it = interrupts_.begin();
    uint64_t id = it->first;
    auto fn = std::move(it->second);
    interrupts_.erase(it);
    running_id_ = id;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
    running_thread_ = {};
    cv_.notify_all();
  }
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

}  // namespace bk
