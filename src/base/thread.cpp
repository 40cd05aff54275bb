#include "base/thread.h"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bk {
namespace {

// Every thread runs on a stack mapped here and unmapped once the thread has
// ended. The C library would keep the stacks of ended threads for reuse, up
// to 40 MiB of them: with small stacks that is over a hundred, each holding
// its last pages resident, so memory a burst of connections took would
// never come back.
struct Stack {
  void* base = nullptr;  // the mapping, guard page first
  size_t size = 0;       // of the whole mapping
};

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::optional<Stack> MapStack(size_t usable) {
  size_t page = PageSize();
  usable = (std::max<size_t>(usable, PTHREAD_STACK_MIN) + page - 1) / page * page;
  size_t size = usable + page;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                      -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  // The lowest page catches an overflow instead of letting it run into
  // other memory.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, size);
    return std::nullopt;
  }
  return Stack{base, size};
}

void UnmapStack(const Stack& s) { ::munmap(s.base, s.size); }

// Joins detached threads once they end and unmaps their stacks.
class Reaper {
 public:
  // Nothing when the reaper's own thread cannot start.
  static Reaper* Get() {
    static Reaper* reaper = Start();
    return reaper;
  }

  void Ended(pthread_t id, Stack stack) {
    std::lock_guard lock(mu_);
    ended_.push_back({id, stack});
    cv_.notify_one();
  }

 private:
  static Reaper* Start() {
    auto* r = new Reaper();  // lives for the process
    pthread_t id;
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN));
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = ::pthread_create(&id, &attr, [](void* self) -> void* {
      static_cast<Reaper*>(self)->Loop();
      return nullptr;
    }, r);
    ::pthread_attr_destroy(&attr);
    if (err != 0) {
      delete r;
      return nullptr;
    }
    return r;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !ended_.empty(); });
      auto [id, stack] = ended_.front();
      ended_.pop_front();
      lock.unlock();
      ::pthread_join(id, nullptr);  // returns once the thread is off its stack
      UnmapStack(stack);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<pthread_t, Stack>> ended_;  // guarded by mu_
};

struct Launch {
  std::function<void()> fn;
  Stack stack;
  bool detached = false;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  launch->fn();
  if (launch->detached) {
    launch->fn = nullptr;  // what it holds is released on this thread
    Reaper::Get()->Ended(::pthread_self(), launch->stack);
  }
  return nullptr;
}

// Starts fn on a joinable thread with a stack of its own; the stack is set
// on success. The error number of the failure, 0 on success.
int StartPthread(pthread_t* id, std::function<void()> fn, size_t stack_size, bool detached, Stack* stack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps about 1 MiB of its own in each thread's static TLS,
  // which the C library places on the thread's stack.
  stack_size += 2u << 20;
#endif
  auto mapped = MapStack(stack_size);
  if (!mapped) return EAGAIN;
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) {
    UnmapStack(*mapped);
    return err;
  }
  size_t page = PageSize();
  ::pthread_attr_setstack(&attr, static_cast<char*>(mapped->base) + page, mapped->size - page);
  auto* launch = new Launch{std::move(fn), *mapped, detached};
  int err = ::pthread_create(id, &attr, Trampoline, launch);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete launch;
    UnmapStack(*mapped);
    return err;
  }
  *stack = *mapped;
  return 0;
}

}  // namespace

bool StartDetached(std::function<void()> fn, size_t stack) {
  if (!Reaper::Get()) return false;
  pthread_t id;
  Stack s;
  return StartPthread(&id, std::move(fn), stack, true, &s) == 0;
}

bool RunWithStack(size_t stack, const std::function<void()>& fn) {
  pthread_t id;
  Stack s;
  if (StartPthread(&id, [&fn] { fn(); }, stack, false, &s) != 0) return false;
  ::pthread_join(id, nullptr);
  UnmapStack(s);
  return true;
}

Result<Thread> Thread::Start(std::function<void()> fn, size_t stack) {
  Thread t;
  Stack s;
  if (int err = StartPthread(&t.id_, std::move(fn), stack, false, &s); err != 0) {
    return Fail("cannot start a thread: " + ErrnoText(err));
  }
  t.stack_base_ = s.base;
  t.stack_size_ = s.size;
  t.joinable_ = true;
  return t;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    stack_base_ = other.stack_base_;
    stack_size_ = other.stack_size_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) return;
  ::pthread_join(id_, nullptr);
  UnmapStack(Stack{stack_base_, stack_size_});
  joinable_ = false;
}

}  // namespace bk
