// Context: deadlines and cancellation for blocking work.
//
// A context has a parent, an optional deadline and a cancelled state. Ending a
// parent ends its children. Blocking work obeys a context by registering an
// interrupt for as long as it blocks: a socket read registers shutdown(fd), a
// child process registers kill(pid). Interrupts run exactly once, on the
// thread that ends the context (or at once when it has already ended).
//
// Example:
//   auto ctx = Context::WithTimeout(request_ctx, std::chrono::seconds(30));
//   auto guard = ctx->OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
//   ... blocking read on fd ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace bk {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // Removes its interrupt when destroyed; the interrupt may still be running
  // on another thread until the destructor returns.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Release(); }
    void Release();

   private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when the parent ends or when Cancel() is called.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends when the duration has passed.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration d);

  ~Context();

  // How many contexts with a deadline are alive and not yet ended by it.
  static size_t PendingDeadlines();

  // Ends the context with "context canceled" (no effect when already ended).
  void Cancel() { End(ErrorKind::kCanceled); }
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; nothing while running.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context ends; at once (on this thread) when it has
  // ended already. Keep the returned registration alive while blocking.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Waits until the context ends or d passes; true when it has ended.
  bool WaitFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Ends the context with the given kind. Public for the deadline timer.
  void End(ErrorKind kind);

 private:
  Context() = default;
  friend class Registration;
  void Remove(uint64_t id);
  void Attach(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<ErrorKind> err_;                            // guarded by mu_
  std::map<uint64_t, std::function<void()>> interrupts_;    // guarded by mu_
  uint64_t next_id_ = 1;                                    // guarded by mu_
  uint64_t running_id_ = 0;  // interrupt being run by End(); guarded by mu_
  std::thread::id running_thread_;  // thread running it; guarded by mu_
  std::optional<Clock::time_point> deadline_;
  Registration parent_link_;
  // The context's entry in the deadline timer, 0 when it has none.
  uint64_t timer_id_ = 0;
  Clock::time_point timer_when_;
};

}  // namespace bk
