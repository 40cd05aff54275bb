// One call for the callers that want the same answer at the same time.
//
// A caller never gets the answer of a call that began before it came: while
// a call is under way, the callers that come wait for it to end and then
// share the next one, which the first of them makes. So every answer is one
// the callee gave after its caller asked, and a burst of callers costs the
// callee two calls at a time instead of one each.
//
//   Coalesced<std::vector<Container>> lists;
//   auto list = lists.Get(ctx, [&](const ContextPtr& c) { return ReadList(c); });
//
// The call runs on the thread of the caller that makes it, under that
// caller's context. When it fails because that context ended (the caller
// went away), the others do not take its error: they make the next call.
// A caller whose own context ends while it waits gets its context's error.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace bk {

template <class T>
class Coalesced {
 public:
  using Call = std::function<Result<T>(const ContextPtr&)>;

  Result<T> Get(const ContextPtr& ctx, const Call& call) {
    // Registered before the lock is taken, and released after it is given
    // back: the callback takes the lock, and releasing waits for it.
    Context::Registration woken;
    if (ctx) {
      woken = ctx->OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    for (;;) {
      // The call under way when none has begun yet (it is this caller's to
      // make), else the one after it.
      std::shared_ptr<Round> round;
      if (!running_ || !running_->started) {
        if (!running_) running_ = std::make_shared<Round>();
        round = running_;
      } else {
        if (!next_) next_ = std::make_shared<Round>();
        round = next_;
      }
      while (!round->done) {
        if (round == running_ && !round->started) {
          round->started = true;
          lock.unlock();
          Lead(*round, ctx, call);
          lock.lock();
          continue;
        }
        if (auto err = ctx ? ctx->Err() : std::nullopt) return Fail(*err);
        ++waiting_;
        cv_.wait(lock);
        --waiting_;
      }
      if (!round->callers_context_ended) return *round->result;
      // The caller that made it went away before its answer came: a call
      // of one's own (or a share of the next one) instead.
      if (auto err = ctx ? ctx->Err() : std::nullopt) return Fail(*err);
    }
  }

  // How many callers wait for a call of someone else's.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Round {
    bool started = false;
    bool done = false;
    bool callers_context_ended = false;
    std::optional<Result<T>> result;
  };

  // Makes the call for everyone in round, then lets the next round begin.
  void Lead(Round& round, const ContextPtr& ctx, const Call& call) {
    std::optional<Result<T>> result;
    bool ended = false;
    struct Finish {
      Coalesced& self;
      Round& round;
      std::optional<Result<T>>& result;
      bool& ended;
      ~Finish() {
        std::lock_guard lock(self.mu_);
        // A call that threw shares no answer: the others make their own.
        round.callers_context_ended = ended || !result;
        round.result = std::move(result);
        round.done = true;
        self.running_ = std::move(self.next_);
        self.next_.reset();
        self.cv_.notify_all();
      }
    } finish{*this, round, result, ended};
    result.emplace(call(ctx));
    ended = !*result && ctx && ctx->Done();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Round> running_;  // guarded by mu_: the call under way, or the one about to begin
  std::shared_ptr<Round> next_;     // guarded by mu_: the one after it
  size_t waiting_ = 0;              // guarded by mu_
};

}  // namespace bk
