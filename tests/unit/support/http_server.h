// A scripted HTTP server on 127.0.0.1:0 for tests of outbound clients: each
// request is answered by a function (raw answer bytes), optionally over TLS
// with certificates that TestCA makes with the openssl tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/accept_loop.h"

namespace bk::testing {

struct ServedRequest {
  std::string method, target, head, body;

  std::string Header(std::string_view name) const {
    for (const auto& line : str::Split(head, "\r\n")) {
      auto colon = line.find(':');
      if (colon != std::string::npos && str::EqualFold(line.substr(0, colon), name)) {
        return str::TrimSpace(line.substr(colon + 1));
      }
    }
    return "";
  }
};

// Writes all of data to a plain socket; stops when the peer is gone.
inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One accepted connection, plain or (after StartTLS) TLS.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The server side of a TLS handshake; false when it fails.
  bool StartTLS(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  // The name the client asked for with SNI; "" when none.
  std::string ServerName() const {
    const char* n = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return n ? n : "";
  }
  void Send(std::string_view data) {
    if (!ssl_) return SendAll(fd_, data);
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads one request (head and a Content-Length body); false at the end.
  bool ReadRequest(ServedRequest& r) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto sp1 = r.head.find(' ');
    auto sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t len = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill()) return false;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return true;
  }
  // Holds the connection open without answering until the peer goes or
  // the server stops.
  void Hold() {
    char tmp[256];
    while (::recv(fd_, tmp, sizeof tmp, 0) > 0) {
    }
  }

 private:
  bool Fill() {
    char tmp[4096];
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// A whole answer with a Content-Length.
inline std::string Answer(int status, std::string_view body, std::string_view content_type = "application/json",
                          std::string_view extra_headers = "", std::string_view reason = "X") {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!content_type.empty()) s += "Content-Type: " + std::string(content_type) + "\r\n";
  s += extra_headers;
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s += body;
  return s;
}

class LoopbackServer {
 public:
  // Serves one whole connection (runs on the connection's own thread).
  using ConnHandler = std::function<void(Peer&)>;
  // Answers one request with raw bytes; the connection is closed after it.
  using Answerer = std::function<std::string(const ServedRequest&)>;

  explicit LoopbackServer(ConnHandler h, SSL_CTX* tls = nullptr) : handler_(std::move(h)), tls_(tls) { Listen(); }
  explicit LoopbackServer(Answerer a, SSL_CTX* tls = nullptr) : tls_(tls) {
    handler_ = [this, a = std::move(a)](Peer& p) {
      ServedRequest r;
      if (!p.ReadRequest(r)) return;
      Record(r);
      p.Send(a(r));
    };
    Listen();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void Record(const ServedRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  std::vector<ServedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Listen() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ListenOn(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr, "127.0.0.1:0");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    loop_ = std::make_unique<AcceptLoop>(fd, [this](int conn) {
      Peer p(conn);
      if (tls_ && !p.StartTLS(tls_)) {
        ::shutdown(conn, SHUT_RDWR);
        return;
      }
      handler_(p);
      ::shutdown(conn, SHUT_RDWR);
    });
  }

  ConnHandler handler_;
  SSL_CTX* tls_ = nullptr;
  int port_ = 0;
  std::mutex mu_;
  std::vector<ServedRequest> requests_;  // guarded by mu_
  std::unique_ptr<AcceptLoop> loop_;     // last: stopped before the rest goes
};

// A certificate authority in a temp dir, made with the openssl tool, and
// server contexts whose certificate it signs.
class TestCA {
 public:
  TestCA() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bk-ca-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", "/CN=berth-keeper test CA", "-keyout", dir_ + "/ca.key", "-out", CAFile()});
  }
  ~TestCA() {
    for (auto* c : contexts_) SSL_CTX_free(c);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string CAFile() const { return dir_ + "/ca.pem"; }

  // A server context with a certificate for the subject alternative names
  // ("DNS:localhost,IP:127.0.0.1"), signed by this CA.
  SSL_CTX* Server(const std::string& san) {
    std::string n = std::to_string(contexts_.size());
    std::string key = dir_ + "/srv" + n + ".key", csr = dir_ + "/srv" + n + ".csr";
    std::string crt = dir_ + "/srv" + n + ".pem", ext = dir_ + "/srv" + n + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=test server", "-keyout", key, "-out", csr});
    Openssl({"x509", "-req", "-in", csr, "-CA", CAFile(), "-CAkey", dir_ + "/ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", crt});
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, crt.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    contexts_.push_back(ctx);
    return ctx;
  }

 private:
  void Openssl(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = "openssl";
    cmd.args = std::move(args);
    auto out = proc::Run(Context::Background(), cmd);
    if (!out.ok()) {
      std::fprintf(stderr, "openssl failed: %s\n", out.err.c_str());
      std::abort();
    }
  }
  std::string dir_;
  std::vector<SSL_CTX*> contexts_;
};

}  // namespace bk::testing
