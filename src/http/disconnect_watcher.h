// One process-wide epoll thread that watches connections while their
// handlers run and cancels a request's context when its client goes away,
// so that an idle stream notices a closed connection at once.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "http/layer.h"

namespace bk::http {

class DisconnectWatcher {
 public:
  static DisconnectWatcher& Get();

  // Cancels ctx when the peer of fd hangs up. Returns an id for Remove (0:
  // not watched, when the watcher could not start).
  uint64_t Add(int fd, const ContextPtr& ctx);
  // Stops watching; the descriptor may be closed afterwards.
  void Remove(uint64_t id);

 private:
  DisconnectWatcher();
  void Loop();
  struct Impl;
  Impl* impl_;  // lives for the process
};

}  // namespace bk::http
