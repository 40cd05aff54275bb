// Threads with a small, explicit stack. The default stack of the C library
// (8 MiB of address space each) would let 256 connections exhaust the
// address space of a 32-bit router; what the server's threads do (parse a
// request, call the Engine, pump a stream) fits in kThreadStack with room
// to spare, which the tests show by running under AddressSanitizer, whose
// frames are larger. Work that recurses as deep as its input (parsing YAML)
// runs on a thread of its own with a larger stack (RunWithStack). Stacks
// are unmapped as soon as their thread has ended, so the memory of a burst
// of threads comes back.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace bk {

inline constexpr size_t kThreadStack = 256 * 1024;

// Starts fn on a new detached thread; false when the system refuses one.
bool StartDetached(std::function<void()> fn, size_t stack = kThreadStack);

// Runs fn on a new thread with the given stack and waits for it; false
// (and fn not run) when the system refuses a thread.
bool RunWithStack(size_t stack, const std::function<void()>& fn);

// A joinable thread, like std::thread with an explicit stack size. The
// destructor joins a thread that was not joined.
class Thread {
 public:
  Thread() = default;
  // Starts fn on a new thread; the error when the system refuses one (fn is
  // then not run).
  static Result<Thread> Start(std::function<void()> fn, size_t stack = kThreadStack);
  Thread(Thread&& other) noexcept { *this = std::move(other); }
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t id_{};
  void* stack_base_ = nullptr;  // the thread's stack mapping, unmapped by join
  size_t stack_size_ = 0;
  bool joinable_ = false;
};

}  // namespace bk
