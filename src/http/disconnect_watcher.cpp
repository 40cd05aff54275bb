/*
 * Runs one epoll thread that cancels a request's Context when the peer of its socket hangs up or
 * errors. Add stores the descriptor under a fresh id in a map guarded by mu and arms a one-shot
 * watch on it. Loop maps each event back through that id, removes the entry and cancels the
 * context if it still exists. Remove drops a watch before the descriptor is closed.
 */
#include "http/disconnect_watcher.h"

#include <sys/epoll.h>

#include <cerrno>

#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"

namespace bk::http {

struct DisconnectWatcher::Impl {
  struct Entry {
    int fd;
    // Held weakly so that a watch never keeps a finished request's context alive; a context that
    // has expired is simply not cancelled.
    std::weak_ptr<Context> ctx;
  };
  UniqueFd epfd;  // not ok when the watcher could not start: nothing is watched
  std::mutex mu;
  std::unordered_map<uint64_t, Entry> watched;  // guarded by mu
  uint64_t next_id = 1;                         // guarded by mu
};

DisconnectWatcher& DisconnectWatcher::Get() {
  static DisconnectWatcher* w = new DisconnectWatcher();  // lives for the process
  return *w;
}

DisconnectWatcher::DisconnectWatcher() : impl_(new Impl()) {
  impl_->epfd = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl_->epfd.ok()) {
    log::Printf("disconnect watcher unavailable: epoll_create1: %s", ErrnoText(errno).c_str());
    return;
  }
  if (!StartDetached([this] { Loop(); })) {
    log::Printf("disconnect watcher unavailable: cannot start its thread");
    // With no loop to report events, the watcher acts as if epoll had failed, and Add returns 0.
    impl_->epfd.reset();
  }
}

uint64_t DisconnectWatcher::Add(int fd, const ContextPtr& ctx) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->epfd.ok()) return 0;
  uint64_t id = impl_->next_id++;
  impl_->watched[id] = Impl::Entry{fd, ctx};
  epoll_event ev{};
  // Only hang-up and error events are watched, not readability, so pipelined request bytes cause
  // no cancel.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  // A failed registration still returns its id; that id matches no entry, so Remove on it does
  // nothing.
  if (::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) impl_->watched.erase(id);
  return id;
}

void DisconnectWatcher::Remove(uint64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->watched.find(id);
  if (it == impl_->watched.end()) return;
  ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  impl_->watched.erase(it);
}

void DisconnectWatcher::Loop() {
  epoll_event events[32];
  for (;;) {
    // A failed wait returns -1, so no events are handled and the loop simply waits again.
    int n = ::epoll_wait(impl_->epfd.get(), events, 32, -1);
    for (int i = 0; i < n; ++i) {
      ContextPtr ctx;
      {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->watched.find(events[i].data.u64);
        if (it == impl_->watched.end()) continue;
        ctx = it->second.ctx.lock();
        ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
        impl_->watched.erase(it);
      }
      // Cancel runs outside mu, so whatever cancelling triggers cannot block Add or Remove.
      if (ctx) ctx->Cancel();
    }
  }
}

}  // namespace bk::http
