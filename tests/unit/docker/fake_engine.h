// A scripted stand-in for the Engine on a Unix socket in a temp dir: each
// request is handed to a handler that writes the raw answer bytes (or holds
// the connection open to test interrupts).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bk::docker::testing {

// method and target come from the request line. head is everything before the blank line (request
// line plus headers). body is exactly Content-Length bytes.
struct FakeRequest {
  std::string method, target, head, body;
};

class FakeEngine {
 public:
  // Writes the answer to fd; may block (it is on the connection's thread).
  using Handler = std::function<void(const FakeRequest&, int fd)>;

  // Binds and listens on a Unix socket in a fresh mkdtemp directory, then starts accepting right
  // away. Host() can be used as soon as construction returns.
  explicit FakeEngine(Handler h) : handler_(std::move(h)) {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bk-fake-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts off a path longer than sun_path instead of writing past it.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    ::listen(listen_fd_, 16);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. Setting stopping_ and shutting the listener makes accept4 fail, so the
  // accept thread exits, and only then is conns_ final. Each connection is then shut down to wake
  // a blocked recv or handler, the serving threads are joined, and the descriptors are closed.
  ~FakeEngine() {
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
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string Host() const { return "unix://" + path_; }
  const std::string& Path() const { return path_; }

  // Returns a copy, so a test can inspect it while connections are still appending.
  std::vector<FakeRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts every accepted connection, even one that never sent a complete request.
  int Connections() const { return connections_.load(); }

  // Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a closed
  // peer return an error instead of raising SIGPIPE, and any error or zero result just ends the
  // write.
  static void Write(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // A whole answer with a Content-Length.
  static std::string Answer(int status, std::string_view body, std::string_view extra_headers = "",
                            std::string_view content_type = "application/json") {
    // The reason phrase is a fixed placeholder; only the number carries the status.
    std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) s += "Content-Type: " + std::string(content_type) + "\r\n";
    // extra_headers is spliced in as is, so each header in it must already end in CRLF.
    s += extra_headers;
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    s += body;
    return s;
  }

  // A ping answer naming an API version.
  static std::string Pong(std::string_view version = "1.41") {
    return "HTTP/1.1 200 OK\r\nApi-Version: " + std::string(version) +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A connection accepted once the destructor has begun is closed rather than served. This way
      // no thread is started that the destructor would never join.
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_++;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves the requests of one connection in order. Bytes past one request stay in buf, so
  // pipelined requests are split correctly. Returns when the peer closes or recv fails.
  void Serve(int fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      // Reads until the header terminator appears. A peer that closes first ends the connection
      // without recording a request.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      FakeRequest r;
      r.head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto sp1 = r.head.find(' ');
      auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t len = 0;
      // Only the exact spelling "Content-Length: " is recognised. A request without it is taken to
      // have no body.
      if (auto cl = r.head.find("Content-Length: "); cl != std::string::npos) {
        // 16 is the length of "Content-Length: ", so parsing starts at the digits.
        len = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
      }
      while (buf.size() < len) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so a handler that blocks still leaves
        // the request visible to Requests().
        requests_.push_back(r);
      }
      // The handler writes straight to the connection. The next request on this connection is read
      // only after the handler returns.
      handler_(r, fd);
    }
  }

  Handler handler_;
  std::string dir_, path_;
  int listen_fd_ = -1;
  // Set by the destructor before the listener is shut down, and read by the accept thread after
  // each accept4.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;             // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::vector<FakeRequest> requests_;  // guarded by mu_
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Remembers the earlier value, or that there was none, so the destructor restores exactly that.
  // A null value unsets the variable for the object's lifetime.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace bk::docker::testing
