// The outbound HTTP client's answer parsing: status line, header fields,
// Content-Length, chunked and close-delimited bodies and the caller's body
// limit. A server on loopback answers each request with the input.
// fuzz-libs: bk_base
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/net/http_client.h"

namespace {

// Serves one connection at a time on a loopback port: reads the request head, sends whatever
// answer is set at that moment, ends its side and waits for the client to close.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks one; getsockname then reads it
    // back for port().
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      __builtin_trap();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The detached thread keeps using this, so the Server is created with new and never deleted.
    std::thread([this] { Serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void SetAnswer(std::string_view a) {
    std::lock_guard lock(mu_);
    answer_.assign(a);
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request's head, then the answer, then the end.
      std::string req;
      char buf[4096];
      // Stops at the blank line ending the head, at 64 KiB, or when the client closes or fails;
      // any request body is left unread.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Copied under the lock because SetAnswer runs on the fuzz thread while this thread serves.
      std::string a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      size_t off = 0;
      while (off < a.size()) {
        ssize_t n = ::send(c, a.data() + off, a.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // The half-close above ends the answer; reading until the client closes keeps the socket
      // open until the client is done.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  static Server* server = new Server();
  static const bk::net::HTTPClient client({.timeout = std::chrono::seconds(5)});
  server->SetAnswer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // The first byte sets the body limit in steps of 16: 0x10 gives 256 bytes, 0 gives 0.
  const size_t limit = static_cast<size_t>(data[0]) * 16;
  bk::net::HTTPRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v2/search?q=x";
  auto res = client.Do(bk::Context::Background(), req, limit);
  if (res) {
    // Holds whether the body was framed by Content-Length, chunks or the close.
    if (res->body.size() > limit) __builtin_trap();
    if (res->status < 0 || res->status > 999) __builtin_trap();
    (void)res->Header("Content-Type");
  }
  return 0;
}
