// A scripted stand-in for the Docker Engine on a Unix socket in a temp dir:
// each request is handed to a handler that writes the raw answer bytes (or
// holds the connection open to test interrupts). Requests are read and
// recorded as the loopback HTTP servers read them.
//
//   FakeEngine engine([](const FakeRequest& r, int fd) {
//     if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
//     FakeEngine::Write(fd, FakeEngine::Answer(200, "[]"));
//   });
//   EngineEnv env(engine.Host());
//
// The handler runs on the connection's thread. State it shares with the test
// thread (answers a test changes between calls) must be guarded, and the
// handler must send a copy taken under the lock: a client can read the whole
// answer and the test move on while Write is still returning.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/accept_loop.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bk::testing {

using FakeRequest = ServedRequest;

class FakeEngine {
 public:
  // Writes the answer to fd; may block (it is on the connection's thread).
  using Handler = std::function<void(const FakeRequest&, int fd)>;

  // Throws std::runtime_error when the socket cannot be set up.
  explicit FakeEngine(Handler h) : handler_(std::move(h)), path_(dir_ / "d.sock") {
    if (dir_.path().empty()) throw std::runtime_error("fake Engine: no temporary directory");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sa.sun_path) throw std::runtime_error("fake Engine: socket path too long: " + path_);
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    int fd = ListenOn(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, path_);
    loop_ = std::make_unique<AcceptLoop>(fd, [this](int conn) { Serve(conn); });
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string Host() const { return "unix://" + path_; }
  const std::string& Path() const { return path_; }

  std::vector<FakeRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const { return loop_->Connections(); }

  static void Write(int fd, std::string_view data) { SendAll(fd, data); }

  // A whole answer with a Content-Length.
  static std::string Answer(int status, std::string_view body, std::string_view extra_headers = "",
                            std::string_view content_type = "application/json") {
    return testing::Answer(status, body, content_type, extra_headers);
  }

  // A ping answer naming an API version.
  static std::string Pong(std::string_view version = "1.41") {
    return "HTTP/1.1 200 OK\r\nApi-Version: " + std::string(version) +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
  }

 private:
  // Answers the requests of one connection in turn.
  void Serve(int fd) {
    Peer peer(fd);
    FakeRequest r;
    while (peer.ReadRequest(r)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      handler_(r, fd);
    }
  }

  Handler handler_;
  TempDir dir_;
  std::string path_;
  std::mutex mu_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::unique_ptr<AcceptLoop> loop_;   // last: stopped before the rest goes
};

// The Docker client environment of an Engine at host (an optional pinned
// API version, no TLS) for the life of the object.
struct EngineEnv {
  explicit EngineEnv(const std::string& host, const char* version = nullptr)
      : host_("DOCKER_HOST", host.c_str()), version_("DOCKER_API_VERSION", version) {}
  ScopedEnv host_, version_;
  ScopedEnv cert_{"DOCKER_CERT_PATH", nullptr};
  ScopedEnv verify_{"DOCKER_TLS_VERIFY", nullptr};
};

}  // namespace bk::testing
