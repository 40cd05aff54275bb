// The accepting side of the loopback servers of the tests (HTTP servers on
// 127.0.0.1, the fake Engine on a Unix socket): a listening socket whose
// set-up is checked, and a thread that serves every accepted connection on
// a thread of its own until the loop is destroyed.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bk::testing {

// A socket of the family bound to addr and listening. A failed socket(),
// bind() or listen() throws std::runtime_error naming the call and the
// address, so the test fails at once with the reason instead of waiting
// for a server that is not there.
inline int ListenOn(int family, const sockaddr* addr, socklen_t len, const std::string& what) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket for " + what + ": " + std::strerror(errno));
  const char* failed = nullptr;
  if (::bind(fd, addr, len) != 0) failed = "bind";
  else if (::listen(fd, 16) != 0) failed = "listen";
  if (failed) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string(failed) + " " + what + ": " + std::strerror(err));
  }
  return fd;
}

// Accepts connections on a listening socket (which it owns) and hands each
// to serve on a new thread; serve owns nothing: the loop closes the
// connection when it is destroyed. The destructor shuts the listener and
// every connection down (so that blocked reads end) and joins every thread.
class AcceptLoop {
 public:
  using Serve = std::function<void(int fd)>;

  AcceptLoop(int listen_fd, Serve serve) : listen_fd_(listen_fd), serve_(std::move(serve)) {
    accept_thread_ = std::thread([this] { Run(); });
  }
  ~AcceptLoop() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  int fd() const { return listen_fd_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void Run() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve_(fd); });
    }
  }

  int listen_fd_;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace bk::testing
