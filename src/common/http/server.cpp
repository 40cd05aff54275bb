// The HTTP/1.1 server. Each connection runs on its own thread with blocking
// I/O: Beast parses requests; responses are written straight to the socket.
// While a handler runs, one process-wide epoll thread watches the
// connection for the client going away and then cancels the request's
// context, so that idle streams notice a closed connection at once.
#include "common/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/error.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"

namespace bk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ------------------------------------------------------ disconnect watcher

class DisconnectWatcher {
 public:
  static DisconnectWatcher& Get() {
    // The watcher is never deleted, so the detached Loop thread never touches a destroyed object
    // at process exit.
    static DisconnectWatcher* w = new DisconnectWatcher();  // lives for the process
    return *w;
  }

  // Cancels ctx when the peer of fd hangs up. Returns an id for Remove.
  uint64_t Add(int fd, const ContextPtr& ctx) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    watched_[id] = Entry{fd, ctx};
    epoll_event ev{};
    // EPOLLRDHUP reports that the peer shut down its sending side. No EPOLLIN is requested, so
    // bytes the client pipelines during a handler do not trigger cancellation. EPOLLONESHOT
    // disarms the watch after one event.
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    // If registration fails, the entry is dropped but the id is still returned. A later Remove on
    // that id finds nothing and returns.
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) watched_.erase(id);
    return id;
  }

  // Erasing under mu_ means Loop, which looks ids up under the same lock, can no longer cancel
  // this context after Remove returns. Ids are never reused, so an event that is already pending
  // for a removed id is ignored.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    // A weak reference: the watcher never keeps a request's context alive, and an expired context
    // is skipped.
    std::weak_ptr<Context> ctx;
  };

  DisconnectWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { Loop(); }).detach();
  }

  // Each event's entry is looked up, deregistered and erased under mu_. Cancel runs after the lock
  // is released.
  void Loop() {
    epoll_event events[32];
    for (;;) {
      // A timeout of -1 blocks indefinitely. An error such as EINTR returns -1, which skips the
      // inner loop and goes back to waiting.
      int n = ::epoll_wait(epfd_, events, 32, -1);
      for (int i = 0; i < n; ++i) {
        ContextPtr ctx;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          ctx = it->second.ctx.lock();
          ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          watched_.erase(it);
        }
        if (ctx) ctx->Cancel();
      }
    }
  }

  int epfd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> watched_;  // guarded by mu_
  uint64_t next_id_ = 1;                         // guarded by mu_
};

// ----------------------------------------------------------------- writing

bool SendAll(int fd, std::string_view data) {
  // Loops until every byte is sent and retries on EINTR. MSG_NOSIGNAL turns a send to a closed
  // peer into an error return instead of SIGPIPE. Any other error returns false, possibly after
  // part of data went out.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reason phrases for the status line; an unlisted code gets "Status".
const char* StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// In HTTP/1.1, 1xx, 204 and 304 responses carry no body, so the writer sends no body bytes,
// Content-Length or chunking for them.
bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// Buffers the response until the handler returns, then Finish sends it with a Content-Length. A
// Flush, or a body that grows past kMaxBuffered, switches to chunked streaming. From then on,
// header calls are ignored and each Write goes out as its own chunk.
class ConnWriter : public ResponseWriter {
 public:
  // buffer is the session's read buffer. Hijack needs it to hand over bytes already read past the
  // current request.
  ConnWriter(int fd, bool head, bool keep_alive, beast::flat_buffer* buffer)
      : fd_(fd), head_(head), keep_alive_(keep_alive), buffer_(buffer) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    DelHeader(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    // Once headers are sent, header changes are dropped silently.
    if (headers_sent_) return;
    // Header values never carry line breaks into the response.
    std::string v(value);
    for (auto& c : v)
      if (c == '\r' || c == '\n') c = ' ';
    headers_.emplace_back(std::string(name), std::move(v));
  }
  std::string GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers_)
      if (str::EqualFold(k, name)) return v;
    return {};
  }
  void DelHeader(std::string_view name) override {
    if (headers_sent_) return;
    std::erase_if(headers_, [&](const auto& kv) { return str::EqualFold(kv.first, name); });
  }
  // Only records the status. Nothing is sent until Flush, Finish or the buffer limit, so a later
  // WriteHeader still wins until then.
  void WriteHeader(int status) override {
    if (headers_sent_ || hijacked_) return;
    status_ = status;
  }
  // The first write with no status sets 200. written_ counts every byte the handler wrote,
  // including bytes dropped for HEAD or a no-body status.
  bool Write(std::string_view data) override {
    if (hijacked_ || failed_) return false;
    if (status_ == 0) status_ = 200;
    written_ += data.size();
    if (!headers_sent_) {
      body_.append(data);
      // A large answer streams instead of growing in memory.
      if (body_.size() > kMaxBuffered) return Flush();
      return true;
    }
    return SendChunk(data);
  }
  // The first Flush commits the status and headers with chunked encoding, since no length is known
  // yet, and sends the buffered body as the first chunk. For HEAD or a no-body status, only the
  // headers go out.
  bool Flush() override {
    if (hijacked_ || failed_) return false;
    if (!headers_sent_) {
      if (status_ == 0) status_ = 200;
      chunked_ = BodyAllowed(status_) && !head_;
      if (!SendHeaders(std::nullopt)) return false;
      std::string pending;
      pending.swap(body_);
      if (!pending.empty()) return SendChunk(pending);
      return true;
    }
    return !failed_;
  }
  // True once a status is set, even if no byte was written.
  bool Written() const override { return status_ != 0 || written_ > 0; }
  int Status() const override { return status_; }
  size_t BytesWritten() const override { return written_; }
  std::optional<Hijacked> Hijack() override {
    if (hijacked_ || headers_sent_) return std::nullopt;
    // The handler gets a duplicate: the server keeps its own descriptor
    // (and the disconnect watch on it) until the handler has returned, so a
    // descriptor number the handler frees cannot be confused with another
    // connection's.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The bytes Beast read beyond the current request move into the hand-off, and the buffer is
    // emptied so the session never parses them.
    hijacked_ = true;
    Hijacked h{fd, {}};
    auto data = buffer_->data();
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_->consume(buffer_->size());
    return h;
  }

  // Completes the answer after the handler returned.
  void Finish() {
    if (hijacked_ || failed_) return;
    // Nothing has been sent yet, so the whole buffered body goes out with an exact Content-Length
    // and the connection stays reusable.
    if (!headers_sent_) {
      if (status_ == 0) status_ = 200;
      SendHeaders(body_.size());
      if (!head_ && BodyAllowed(status_) && !body_.empty()) {
        if (!SendAll(fd_, body_)) failed_ = true;
      }
      body_.clear();
      return;
    }
    // In the streaming case, the zero-length chunk ends the body.
    if (chunked_ && !SendAll(fd_, "0\r\n\r\n")) failed_ = true;
  }

  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  // 256 KiB of body is buffered before the writer switches to chunked streaming.
  static constexpr size_t kMaxBuffered = 256 * 1024;

  // Any Content-Length, Transfer-Encoding or Connection set by the handler is dropped, because the
  // writer decides framing itself. A default text/plain type is added only when a body may follow:
  // the status allows one and the response is either streamed or has a non-zero length.
  bool SendHeaders(std::optional<size_t> content_length) {
    headers_sent_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : headers_) {
      if (str::EqualFold(k, "Content-Length") || str::EqualFold(k, "Transfer-Encoding")) continue;
      if (str::EqualFold(k, "Connection")) continue;
      if (str::EqualFold(k, "Content-Type")) has_type = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_type && BodyAllowed(status_) && (content_length.value_or(1) > 0)) {
      out += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[64];
    std::strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    out += date;
    if (content_length) {
      if (BodyAllowed(status_)) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    // Headers sent with neither a length nor chunking happen only through Flush on HEAD or a
    // no-body status. In that case the connection closes after this response.
    if (!content_length && !chunked_) keep_alive_ = false;
    out += keep_alive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!SendAll(fd_, out)) failed_ = true;
    return !failed_;
  }

  bool SendChunk(std::string_view data) {
    // HEAD and no-body statuses report success while sending nothing.
    if (head_ || !BodyAllowed(status_)) return true;
    if (data.empty()) return true;
    char size[32];
    // The chunk size is written in lowercase hex, so 300 bytes gives "12c\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    if (!SendAll(fd_, out)) failed_ = true;
    return !failed_;
  }

  int fd_;
  bool head_;
  bool keep_alive_;
  beast::flat_buffer* buffer_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  int status_ = 0;
  size_t written_ = 0;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
};

// Used for errors raised before any handler runs. It always sends Connection: close and ignores
// send failure, because the session ends right after.
void WriteSimple(int fd, int status, std::string_view message) {
  boost::json::object body;
  body["code"] = status;
  body["message"] = message;
  std::string text = json::Marshal(body);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  SendAll(fd, out);
}

// Formats host:port with an IPv6 host in brackets, as in "[::1]:8080". Returns an empty string if
// the peer address cannot be read.
std::string PeerAddress(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// ----------------------------------------------------------------- session

void Session(tcp::socket sock, Router& router, ServerLimits limits) {
  int fd = sock.native_handle();
  std::string remote = PeerAddress(sock);
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, so each request gets a new one. buffer persists across
    // requests, so pipelined bytes carry over.
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    // eager makes read_header also parse body bytes already in the buffer, which is why body_limit
    // can trip here.
    parser.eager(true);
    beast::error_code ec;
    beast::http::read_header(sock, buffer, parser, ec);
    if (ec == beast::http::error::header_limit) {
      WriteSimple(fd, 431, "request header too large");
      break;
    }
    if (ec == beast::http::error::body_limit) {
      WriteSimple(fd, 413, "request body too large");
      break;
    }
    if (ec) {
      if (ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        WriteSimple(fd, 400, "malformed request");
      }
      break;
    }
    auto& hdr = parser.get();
    // 100 Continue is sent only when the client asked for it and the body is still outstanding,
    // before reading that body.
    if (str::EqualFold(std::string(hdr[beast::http::field::expect]), "100-continue") && !parser.is_done()) {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!parser.is_done()) beast::http::read(sock, buffer, parser, ec);
    if (ec == beast::http::error::body_limit) {
      WriteSimple(fd, 413, "request body too large");
      break;
    }
    // Any other body error, such as a client leaving mid-body, ends the connection without a
    // reply.
    if (ec) break;

    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    // Absolute-form targets ("http://host/path") keep only their path.
    if (req.raw_path.starts_with("http://") || req.raw_path.starts_with("https://")) {
      auto slash = req.raw_path.find('/', req.raw_path.find("://") + 3);
      req.raw_path = slash == std::string::npos ? "/" : req.raw_path.substr(slash);
    }
    // Paths decode with '+' kept literal. A bad %-escape ends the connection with a 400.
    auto unescaped = Unescape(req.raw_path, false);
    if (!unescaped) {
      WriteSimple(fd, 400, "malformed request path");
      break;
    }
    req.path = std::move(*unescaped);
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // A request without a Host header gets an empty one.
    if (!req.HasHeader("Host")) req.headers.emplace_back("Host", "");
    req.body = std::move(msg.body());
    req.remote_addr = remote;
    // Each request gets a fresh cancellable context, which the watcher cancels if the client hangs
    // up.
    req.ctx = Context::WithCancel(Context::Background());

    ConnWriter writer(fd, req.method == "HEAD", msg.keep_alive(), &buffer);
    // The watch covers only the handler's run. It is removed before Finish and before the
    // descriptor can be closed.
    uint64_t watch = DisconnectWatcher::Get().Add(fd, req.ctx);
    router.Serve(req, writer);
    DisconnectWatcher::Get().Remove(watch);
    // Done here means the context was cancelled while the handler ran, for example by the watcher
    // on hang-up. No answer is then sent.
    bool gone = req.ctx->Done();
    // Cancelled in every case, so anything still holding the context sees the request as ended.
    req.ctx->Cancel();
    // A hijacked connection was the handler's; what remains is closed.
    if (writer.hijacked()) break;
    if (gone) break;
    writer.Finish();
    // The connection is reused only if the client's request allowed keep-alive and the writer's
    // framing kept it.
    if (writer.failed() || !writer.keep_alive()) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string addr;
  ServerLimits limits;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

// Reads the port actually bound, so listening on port 0 reports the port the system chose. It is 0
// if the endpoint cannot be read.
int Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// Splits at the last ':', so "[::1]:8080" gives host "::1" and port 8080. An empty host binds
// every IPv6 address with v6_only off, so IPv4 clients connect too. "localhost" binds only the
// IPv4 loopback.
Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, ServerLimits limits) {
  std::string host = addr, port;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port_num = str::ParseUint(port, 16);
  if (!port_num) return Fail("listen tcp " + addr + ": address " + addr + ": missing or invalid port");

  std::unique_ptr<Server> server(new Server());
  server->impl_->addr = addr;
  server->impl_->limits = limits;
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.empty()) {
    address = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    address = asio::ip::make_address(host, ec);
    if (ec) return Fail("listen tcp " + addr + ": lookup " + host + ": no such host");
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(*port_num));
  auto& acceptor = server->impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restarted server bind while connections from an earlier run still linger
  // in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Fail("listen tcp " + addr + ": bind: " + ErrnoText(ec.value()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + addr + ": listen: " + ErrnoText(ec.value()));
  return server;
}

// Accepts forever, with one detached thread per connection, and returns only on an accept error it
// cannot retry. All session threads share the router by reference.
Status Server::Serve(Router& router) {
  boost::system::error_code ec;
  for (;;) {
    tcp::socket sock(impl_->io);
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      // These errors concern a single connection attempt, so accepting simply continues.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of descriptors: wait for connections to end rather than fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail("accept tcp " + impl_->addr + ": " + ErrnoText(ec.value()));
    }
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Session, std::move(sock), std::ref(router), impl_->limits).detach();
  }
}

// Combines Listen and Serve, returning only when listening fails or Serve returns an error.
Status ListenAndServe(const std::string& addr, Router& router, ServerLimits limits) {
  auto server = Server::Listen(addr, limits);
  if (!server) return Fail(server.error());
  return (*server)->Serve(router);
}

}  // namespace bk::http
