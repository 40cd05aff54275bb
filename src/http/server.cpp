// The listener and the session loop. Beast parses requests from a socket
// whose every read waits in poll() for the time the current phase allows;
// responses are written by ConnWriter straight to the socket.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/conn_writer.h"
#include "http/disconnect_watcher.h"
#include "http/target.h"
#include "http/tls_tunnel.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/url.h"

namespace bk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A connected socket as Beast's synchronous read stream: each read waits at
// most until the deadline of the current phase, which may move with the
// bytes received (a minimum rate).
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}

  void SetDeadline(Clock::time_point d) {
    deadline_ = [d] { return d; };
  }
  // From now on the reads must keep up with `rate` bytes a second after
  // `grace`.
  void SetMinimumRate(std::chrono::milliseconds grace, size_t rate) {
    auto start = Clock::now();
    size_t base = received_;
    deadline_ = [this, start, grace, rate, base] {
      auto allowed = std::chrono::milliseconds((received_ - base) * 1000 / std::max<size_t>(rate, 1));
      return start + grace + allowed;
    };
  }
  bool TimedOut() const { return timed_out_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    auto it = asio::buffer_sequence_begin(buffers);
    if (it == asio::buffer_sequence_end(buffers)) return 0;
    asio::mutable_buffer b = *it;
    if (b.size() == 0) return 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_() - Clock::now()).count();
      if (left <= 0) {
        timed_out_ = true;
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (r == 0) continue;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      received_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  size_t received_ = 0;
  bool timed_out_ = false;
  std::function<Clock::time_point()> deadline_ = [] { return Clock::time_point::max(); };
};

// Waits until fd has bytes to read (or the peer hung up); false on timeout.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Closes a connection whose request body may still be arriving: the answer
// is sent, so stop sending, read and drop what the client still sends for a
// moment, then close. Closing at once would reset the connection and the
// client could lose the answer.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  size_t dropped = 0;
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (dropped < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  int port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

constexpr int kWriteStallSeconds = 120;

// Answers that end the connection: a client refused once has nothing more
// to do on it, and must not keep its slot.
bool EndsConnection(int status) { return status == 401 || status == 403 || status == 429; }

// Serves the requests of one connection; closes it at the end.
void Session(int fd, const std::string& remote, Router& router, const ServerLimits& limits, bool tls) {
  DeadlineSocket sock(fd);
  beast::flat_buffer buffer;
  bool first = true;
  bool linger = false;
  bool authenticated = false;
  for (;;) {
    // The next request: the first must start within the head time, later
    // ones within the idle time (a short one until a request passed the
    // authentication).
    auto idle = authenticated ? limits.idle_timeout : limits.unauthenticated_idle_timeout;
    if (buffer.size() == 0 && !WaitReadable(fd, first ? limits.head_timeout : idle)) break;
    first = false;
    sock.SetDeadline(Clock::now() + limits.head_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    beast::error_code ec;
    bhttp::read_header(sock, buffer, parser, ec);
    if (ec == bhttp::error::header_limit) {
      WriteSimple(fd, 431, "request header too large");
      linger = true;
      break;
    }
    if (ec == bhttp::error::body_limit) {
      WriteSimple(fd, 413, "request body too large");
      linger = true;
      break;
    }
    if (ec) {
      if (!sock.TimedOut() && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset) {
        WriteSimple(fd, 400, "malformed request");
      }
      break;
    }
    const auto& hdr = parser.get();
    auto target = ParseTarget(std::string_view(hdr.target().data(), hdr.target().size()));
    if (!target) {
      WriteSimple(fd, 400, "malformed request target");
      linger = true;
      break;
    }

    Request req;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    req.raw_path = std::move(target->raw_path);
    req.path = std::move(target->path);
    req.raw_query = std::move(target->raw_query);
    for (const auto& f : hdr) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (!req.HasHeader("Host")) req.headers.emplace_back("Host", "");
    req.remote_addr = remote;
    req.tls = tls;
    req.ctx = Context::WithCancel(Context::Background());
    const bool expects_continue = str::EqualFold(std::string(hdr[bhttp::field::expect]), "100-continue");
    std::optional<std::optional<BodyError>> body_outcome;
    req.read_body = [&]() -> std::optional<BodyError> {
      if (body_outcome) return *body_outcome;
      body_outcome.emplace();
      if (!parser.is_done()) {
        if (expects_continue) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        sock.SetMinimumRate(limits.head_timeout, limits.min_body_rate);
        beast::error_code body_ec;
        bhttp::read(sock, buffer, parser, body_ec);
        if (body_ec == bhttp::error::body_limit) {
          *body_outcome = BodyError{413, "request body too large"};
        } else if (body_ec && sock.TimedOut()) {
          *body_outcome = BodyError{408, "request body timed out"};
        } else if (body_ec) {
          *body_outcome = BodyError{400, "malformed request body"};
        }
      }
      if (!*body_outcome) req.body = std::move(parser.get().body());
      return *body_outcome;
    };

    ConnWriter writer(fd, req.method == "HEAD", hdr.keep_alive(), [&buffer] {
      auto data = buffer.data();
      std::string out(static_cast<const char*>(data.data()), data.size());
      buffer.consume(buffer.size());
      return out;
    });
    uint64_t watch = DisconnectWatcher::Get().Add(fd, req.ctx);
    router.Serve(req, writer);
    DisconnectWatcher::Get().Remove(watch);
    bool gone = req.ctx->Done();
    req.ctx->Cancel();
    // A hijacked connection was the handler's; what remains is closed.
    if (writer.hijacked() || gone) break;
    if (!req.rights.empty()) authenticated = true;
    // A body nobody read (a refused request) leaves the connection unusable.
    if (!parser.is_done() || (body_outcome && *body_outcome)) {
      writer.CloseAfter();
      linger = true;
    }
    if (EndsConnection(writer.Status())) {
      writer.CloseAfter();
      // Bytes already sent after the request: close gently, so that the
      // answer is not lost to a reset.
      if (buffer.size() > 0) linger = true;
    }
    writer.Finish();
    if (writer.failed() || !writer.keep_alive()) break;
  }
  if (linger) {
    LingeringClose(fd);
  } else {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// Serves a connection of a TLS listener: a TLS handshake goes through a
// tunnel thread to a session on a socket pair; anything else is plain HTTP
// and gets a redirect to HTTPS.
void TLSSession(int fd, const std::string& remote, Router& router, const ServerLimits& limits,
                const std::shared_ptr<const TLSContext>& tls) {
  unsigned char first = 0;
  if (!WaitReadable(fd, limits.head_timeout) || ::recv(fd, &first, 1, MSG_PEEK) != 1) {
    ::close(fd);
    return;
  }
  if (!StartsTLSHandshake(first)) {
    RedirectToHTTPS(fd, limits.head_timeout);
    LingeringClose(fd);
    return;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ::close(fd);
    return;
  }
  timeval stall{kWriteStallSeconds, 0};
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  int local = pair[1];
  bool started = StartDetached([tls, fd, local, handshake = limits.head_timeout] {
    RunTLSTunnel(*tls, fd, local, handshake, std::chrono::seconds(kWriteStallSeconds));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::close(local);
  });
  if (!started) {
    ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  Session(pair[0], remote, router, limits, true);
}

// Answers a connection the server will not serve and closes it, without
// ever blocking the accept loop.
void Refuse(int fd, int status, std::string_view message) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  WriteSimple(fd, status, message);
  ::close(fd);
}

void TuneConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanished (power, cable) is noticed within about two minutes
  // also while a stream is idle.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // A client that stops reading (its window stays shut) cannot hold a
  // writer, and so its connection, for good: a write that moves nothing
  // for this long fails.
  timeval stall{kWriteStallSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
}

}  // namespace

struct Server::Impl {
  int fd = -1;
  std::string addr;
  ServerLimits limits;
  std::shared_ptr<const TLSContext> tls;  // null: plain HTTP
  std::atomic<int> active{0};
  std::mutex clients_mu;
  std::unordered_map<std::string, int> clients;  // open connections per client address; guarded by clients_mu

  // Counts a connection of the client; false when it has its share.
  bool AddClient(const std::string& client) {
    std::lock_guard lock(clients_mu);
    int& n = clients[client];
    if (n >= limits.max_connections_per_client) {
      if (n == 0) clients.erase(client);
      return false;
    }
    ++n;
    return true;
  }
  void RemoveClient(const std::string& client) {
    std::lock_guard lock(clients_mu);
    auto it = clients.find(client);
    if (it != clients.end() && --it->second <= 0) clients.erase(it);
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}
// The listener closes now; the connections' shared state goes with the last
// of them.
Server::~Server() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

int Server::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, ServerLimits limits,
                                               std::shared_ptr<const TLSContext> tls) {
  auto [host, port] = url::SplitHostPort(addr);
  auto port_num = str::ParseUint(port, 16);
  if (!port_num) return Fail("listen tcp " + addr + ": address " + addr + ": missing or invalid port");

  asio::ip::address address;
  if (host.empty()) {
    address = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    address = asio::ip::make_address(host, ec);
    if (ec) return Fail("listen tcp " + addr + ": lookup " + host + ": no such host");
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(*port_num));
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(*port_num));
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    in6->sin6_scope_id = address.to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  }

  std::unique_ptr<Server> server(new Server());
  server->impl_->addr = addr;
  server->impl_->limits = limits;
  server->impl_->tls = std::move(tls);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen tcp " + addr + ": socket: " + ErrnoText(errno));
  server->impl_->fd = fd;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Fail("listen tcp " + addr + ": bind: " + ErrnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0) return Fail("listen tcp " + addr + ": listen: " + ErrnoText(errno));
  return server;
}

Status Server::Serve(Router& router) {
  const std::shared_ptr<Impl> shared = impl_;
  Impl& s = *shared;
  for (;;) {
    int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end rather than fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail("accept tcp " + s.addr + ": " + ErrnoText(err));
    }
    if (s.active.load() >= s.limits.max_connections) {
      Refuse(fd, 503, "too many connections");
      continue;
    }
    std::string remote = PeerAddress(fd);
    std::string client = url::SplitHostPort(remote).first;
    if (!s.AddClient(client)) {
      Refuse(fd, 503, "too many connections from this address");
      continue;
    }
    TuneConnection(fd);
    s.active.fetch_add(1);
    // The connection holds the server's state itself: it may outlive the
    // Server (Serve returned, the Server destroyed).
    bool started = StartDetached([fd, remote, client, &router, shared] {
      Impl& s = *shared;
      if (s.tls) TLSSession(fd, remote, router, s.limits, s.tls);
      else Session(fd, remote, router, s.limits, false);
      s.RemoveClient(client);
      // Once the last connection has ended, memory its buffers left free
      // goes back to the system, so a burst leaves no lasting footprint.
      if (s.active.fetch_sub(1) == 1) ::malloc_trim(0);
    });
    if (!started) {
      s.active.fetch_sub(1);
      s.RemoveClient(client);
      Refuse(fd, 503, "server is busy");
    }
  }
}

Status ListenAndServe(const std::string& addr, Router& router, ServerLimits limits,
                      std::shared_ptr<const TLSContext> tls) {
  auto server = Server::Listen(addr, limits, std::move(tls));
  if (!server) return Fail(server.error());
  return (*server)->Serve(router);
}

}  // namespace bk::http
