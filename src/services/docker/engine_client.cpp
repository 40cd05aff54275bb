/*
 * Speaks HTTP/1.1 to the Docker Engine over connections from Conn::Dial, and keeps idle kept-alive
 * connections in one process-wide pool keyed by the dial settings. A request goes Target,
 * RequestText, Send (a pooled connection, else a fresh dial), then ReadHeader. After that, Do
 * reads the whole answer, Stream hands back a StreamedBody, and Hijack hands back the raw
 * connection. A failure status reads the Engine's error body and words it the way Docker's client
 * does, and a failed transport becomes a "Cannot connect" or "error during connect" error. While a
 * read or write blocks, the context's OnDone closes the connection. Ping negotiates the API
 * version and records it in the pool, so that Connect can skip the ping while a connection
 * answered recently.
 */
#include "services/docker/engine_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/net/status_text.h"
#include "base/net/sync_stream.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/url.h"

namespace bk::docker {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

// Header limit for every answer; the 64 KiB matches the text ReadError gives for header_limit.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Body limit of 1 MiB for error answers and for the ping's body.
constexpr size_t kErrorBodyLimit = 1u << 20;

using net::DialFailure;
using net::SyncConn;

using Clock = std::chrono::steady_clock;

// A connection with the bytes read past the last answer.
struct Channel {
  std::unique_ptr<Conn> conn;
  // Bytes read past what the parser consumed; a connection is pooled only while this is empty,
  // since leftover bytes would be read as the start of the next answer.
  beast::flat_buffer buf;
  // True only for a connection taken from the pool, the one case where ReadHeader may resend on a
  // fresh connection.
  bool reused = false;
};

// How many idle connections are kept per Engine address, and for how long.
constexpr size_t kIdlePerAddress = 16;
constexpr auto kIdleFor = std::chrono::seconds(5);
// A connection that answered this recently stands for a ping: a client
// that would take it skips its own.
constexpr auto kAnsweredRecently = std::chrono::seconds(3);
// Room for each read of an answer's body.
constexpr size_t kBodyReadRoom = 16 * 1024;

// The idle kept-alive connections of all clients, a few per Engine address
// (network, address and TLS settings), newest last; and the API version
// each address negotiated. Each one is checked when it is taken: one the
// Engine closed or wrote to unasked is dropped. A thread that lives while
// the pool holds any closes each connection kIdleFor after its last
// answer, so a quiet server holds no Engine connection.
class IdlePool {
 public:
  // Never destroyed, so the detached Reap thread, which captures this pointer, can still lock mu_
  // while the process exits.
  static IdlePool& Shared() {
    static IdlePool* pool = new IdlePool();  // used until the process exits
    return *pool;
  }

  // Joins with newlines every setting that selects a distinct connection, so two clients share
  // idle connections only when network, address, TLS mode and files, verification, server name and
  // base path all match.
  static std::string Key(const EngineConfig& cfg) {
    const auto& d = cfg.dial;
    return d.network + '\n' + d.address + '\n' + (d.use_tls ? "tls" : "plain") + '\n' + d.tls.ca_file + '\n' +
           d.tls.cert_file + '\n' + d.tls.key_file + '\n' + (d.tls.verify ? "verify" : "") + '\n' +
           d.tls.server_name + '\n' + cfg.base_path;
  }

  // Newest first: entries are popped from the back, and each one older than kIdleFor or no longer
  // idle and open is dropped. dropped is declared before the lock, so it is destroyed after the
  // lock is released.
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      Entry e = std::move(list.back());
      list.pop_back();
      if (Clock::now() - e.at < kIdleFor && e.conn->IdleAndOpen()) return std::move(e.conn);
      dropped.push_back(std::move(e.conn));
    }
    return nullptr;
  }

  // Old entries are trimmed from the front first; then, with kIdlePerAddress (16) still kept, the
  // oldest is evicted, so a 17th put drops the first. The first put while no reaper runs starts
  // one.
  void Put(const std::string& key, std::unique_ptr<Conn> conn) {
    std::unique_ptr<Conn> dropped;
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    while (!list.empty() && Clock::now() - list.front().at >= kIdleFor) list.pop_front();
    if (list.size() >= kIdlePerAddress) {
      dropped = std::move(list.front().conn);
      list.pop_front();
    }
    list.push_back(Entry{std::move(conn), Clock::now()});
    if (!reaping_) {
      reaping_ = true;
      // When the thread cannot start, reaping_ is reset, so a later Put tries to start it again.
      if (!StartDetached([this] { Reap(); })) reaping_ = false;  // then taking and putting drop old ones
    }
  }

  // Records the version a successful Ping settled on, which Recent later hands to Connect.
  void Negotiated(const std::string& key, const std::string& version) {
    std::lock_guard lock(mu_);
    versions_[key] = version;
  }

  // The version negotiated with the address when its newest idle
  // connection answered within kAnsweredRecently and is still open.
  std::optional<std::string> Recent(const std::string& key) {
    std::lock_guard lock(mu_);
    auto v = versions_.find(key);
    auto it = idle_.find(key);
    if (v == versions_.end() || it == idle_.end() || it->second.empty()) return std::nullopt;
    Entry& newest = it->second.back();
    // Only the newest entry is checked: one that answered 2 s ago and is still open yields the
    // version, while at 3 s or later Connect pings instead.
    if (Clock::now() - newest.at >= kAnsweredRecently || !newest.conn->IdleAndOpen()) return std::nullopt;
    return v->second;
  }

 private:
  struct Entry {
    std::unique_ptr<Conn> conn;
    Clock::time_point at;  // when it last answered
  };

  // Loops while anything is pooled. It drops expired fronts (Put appends, so fronts are oldest)
  // and sleeps until the earliest front expires: an entry that answered at t wakes it at t+5 s.
  // When every list is empty it clears reaping_ under the lock and exits, so the next Put starts a
  // new thread.
  void Reap() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& [key, list] : idle_) {
        while (!list.empty() && now - list.front().at >= kIdleFor) list.pop_front();
        if (!list.empty()) next = std::min(next, list.front().at + kIdleFor);
      }
      if (next == Clock::time_point::max()) {
        reaping_ = false;
        return;
      }
      wake_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool reaping_ = false;  // the reaping thread runs
  // Per key, oldest at the front and newest at the back.
  std::map<std::string, std::deque<Entry>> idle_;
  // Per key, the version of the last successful Ping; entries stay after their connections are
  // gone.
  std::map<std::string, std::string> versions_;
};

// Whether a request may be sent again when a kept-alive connection closed
// before any answer: only one that changes nothing.
bool Replayable(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The error of an Engine answer with a failure status, worded as Docker's
// client words it.
Error ResponseError(int status, std::string_view content_type, std::string_view body,
                    const std::string& req_url) {
  // With no body, the text names the status and the full request URL, which carries the API
  // version.
  if (body.empty()) {
    return Error(log::Sprintf("request returned %s for API route and version %s, check if the "
                              "server supports the requested API version",
                              std::string(net::StatusText(status)).c_str(), req_url.c_str()));
  }
  std::string message;
  // Only the media type before any ';' decides: "application/json; charset=utf-8" is parsed as
  // JSON, and any other type gives the trimmed body as the message.
  if (str::TrimSpace(str::Split(content_type, ";")[0]) == "application/json") {
    auto doc = json::Parse(body);
    if (!doc) return Error("Error reading JSON: " + doc.error().message);
    // A JSON value that is not an object, or that has no message, leaves the message empty.
    if (doc->is_object()) message = str::TrimSpace(json::GetString(doc->get_object(), "message"));
  } else {
    message = str::TrimSpace(body);
  }
  // Only 404 is marked not found; every other failure status is kOther.
  ErrorKind kind = status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error("Error response from daemon: " + message, kind);
}

}  // namespace

// ---- hijacked connections ----

Result<size_t> HijackedConn::Read(char* buf, size_t n) {
  // Bytes that came with the upgrade answer are served before the connection is read, and one call
  // never mixes the two: with 10 buffered and n=4, calls give 4, 4 and 2, and only then reads go
  // to conn_.
  if (offset_ < buffered_.size()) {
    size_t k = std::min(n, buffered_.size() - offset_);
    std::memcpy(buf, buffered_.data() + offset_, k);
    offset_ += k;
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      offset_ = 0;
    }
    return k;
  }
  return conn_->Read(buf, n);
}

// ---- the client ----

struct EngineClient::Impl {
  // Back-pointer to the owning client, for cfg_ and version_.
  EngineClient* self;
  // The IdlePool key of cfg_, computed once by the constructor.
  std::string pool_key;

  // Hands a connection whose answer was read whole back to the pool.
  void Release(Channel& ch) {
    // Only a connection that is still open and has no leftover bytes is pooled; otherwise it stays
    // in ch and is not reused.
    if (!ch.conn || ch.conn->Closed() || ch.buf.size() != 0) return;
    IdlePool::Shared().Put(pool_key, std::move(ch.conn));
  }

  std::string Scheme() const { return self->cfg_.dial.use_tls ? "https" : "http"; }
  std::string Url(const std::string& target) const {
    // url_host, not the dial address, names the host in URLs and error messages.
    return Scheme() + "://" + self->cfg_.url_host + target;
  }

  // The error for a request that did not get its answer.
  Error TransportError(const ContextPtr& ctx, std::string_view method, const std::string& target,
                       const Error& cause, const DialFailure* dial) const {
    // An ended context's own error wins over every transport cause.
    if (ctx) {
      if (auto e = ctx->Err()) return *e;
    }
    const std::string& host = self->cfg_.host;
    std::string failed = "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?";
    // Dial failures are sorted: config errors pass as they are, EACCES/EPERM give the permission
    // text, and a timeout, a unix socket or a refused plain connection give the "Is the docker
    // daemon running?" text.
    if (dial) {
      if (dial->config) return cause;
      if (dial->sys_errno == EACCES || dial->sys_errno == EPERM) {
        return Error("permission denied while trying to connect to the Docker daemon socket at " + host +
                     ": " + cause.message);
      }
      if (dial->timeout) return Error(failed);
      if (!dial->tls && (self->cfg_.dial.network == "unix" || dial->sys_errno == ECONNREFUSED)) {
        return Error(failed);
      }
    }
    // Every other failure, including any write or read failure (dial is null), takes the form:
    // error during connect: GET "URL": cause.
    return Error("error during connect: " + log::Sprintf("%s %s: ", std::string(method).c_str(),
                                                         str::Quote(Url(target)).c_str()) +
                 cause.message);
  }

  // base_path, then /v plus the version when versioned, then path and the query in its given
  // order; with base path empty, version 1.24, path /containers/json and query all=1 it gives
  // /v1.24/containers/json?all=1.
  std::string Target(std::string_view path, const Query& query, bool versioned) const {
    std::string t = self->cfg_.base_path;
    if (versioned) t += "/v" + self->version_;
    t += path;
    for (size_t i = 0; i < query.size(); ++i) {
      t += i == 0 ? '?' : '&';
      t += url::QueryEscape(query[i].first);
      t += '=';
      t += url::QueryEscape(query[i].second);
    }
    return t;
  }

  std::string RequestText(std::string_view method, const std::string& target, const std::string* body,
                          bool upgrade) const {
    std::string r;
    r.reserve(256 + (body ? body->size() : 0));
    r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    // Over a unix socket the Host header is the fixed name docker; otherwise it is url_host.
    r.append("Host: ").append(self->cfg_.dial.network == "unix" ? "docker" : self->cfg_.url_host).append("\r\n");
    r.append("User-Agent: berth-keeper\r\n");
    // These headers ask the Engine to turn the connection into a raw stream, which Hijack then
    // hands out.
    if (upgrade) r.append("Connection: Upgrade\r\nUpgrade: tcp\r\n");
    if (body) {
      r.append("Content-Type: application/json\r\n");
      r.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n\r\n");
      r.append(*body);
    } else {
      // GET and DELETE without a body send no length header; POST and PUT declare an empty one.
      if (method == "POST" || method == "PUT") r.append("Content-Length: 0\r\n");
      r.append("\r\n");
    }
    return r;
  }

  // Sends a request on the idle connection or a new one. Nothing of the
  // answer is read yet.
  Result<Channel> Send(const ContextPtr& ctx, std::string_view method, const std::string& target,
                       const std::string& text) {
    // A context that has already ended sends nothing.
    if (ctx) {
      if (auto e = ctx->Err()) return Fail(*e);
    }
    // The pooled path: the registration closes the connection if the context ends during the
    // write, and lasts only until this block is left.
    if (auto pooled = IdlePool::Shared().Take(pool_key)) {
      Channel ch;
      ch.conn = std::move(pooled);
      ch.reused = true;
      auto reg = ctx ? ctx->OnDone([c = ch.conn.get()] { c->Close(); }) : Context::Registration();
      if (ch.conn->Write(text)) return ch;
      // After a failed write on a pooled connection, an ended context is reported instead of
      // dialing again.
      if (ctx && ctx->Err()) return Fail(*ctx->Err());
      // The Engine closed the idle connection: dial again.
    }
    DialFailure why;
    // why records how the dial failed, so that TransportError can pick its wording.
    auto conn = Conn::Dial(ctx, self->cfg_.dial, &why);
    if (!conn) return Fail(TransportError(ctx, method, target, conn.error(), &why));
    Channel ch;
    ch.conn = std::move(*conn);
    auto reg = ctx ? ctx->OnDone([c = ch.conn.get()] { c->Close(); }) : Context::Registration();
    // A write failure on a fresh connection has no dial detail, so it takes the "error during
    // connect" form.
    if (auto st = ch.conn->Write(text); !st) return Fail(TransportError(ctx, method, target, st.error(), nullptr));
    return ch;
  }

  // The error for a failed read of an answer.
  Error ReadError(const ContextPtr& ctx, std::string_view method, const std::string& target,
                  const SyncConn& s, const beast::error_code& ec) const {
    if (ctx) {
      if (auto e = ctx->Err()) return *e;
    }
    // An error the connection itself reported takes precedence over Beast's error code.
    if (s.last_error) return TransportError(ctx, method, target, *s.last_error, nullptr);
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      // "EOF" when the Engine closed before sending a byte, "unexpected EOF" when it closed
      // partway through an answer.
      return TransportError(ctx, method, target, Error(s.received ? "unexpected EOF" : "EOF"), nullptr);
    }
    if (ec == bhttp::error::body_limit) {
      return Error("the Docker Engine's answer is larger than 64 MiB");
    }
    if (ec == bhttp::error::header_limit) {
      return Error("the Docker Engine's answer has headers larger than 64 KiB");
    }
    // Without TLS, received bytes that Beast could not parse as HTTP get the hint about a
    // TLS-enabled daemon.
    if (!self->cfg_.dial.use_tls && s.received > 0) {
      return TransportError(ctx, method, target,
                            Error("malformed HTTP response.\n* Are you trying to connect to a "
                                  "TLS-enabled daemon without TLS?"),
                            nullptr);
    }
    return TransportError(ctx, method, target, Error(ec.message()), nullptr);
  }

  // Reads the header of an answer on ch into p; retries once on a fresh
  // connection when a kept-alive one turned out to be closed.
  template <class Parser>
  Status ReadHeader(const ContextPtr& ctx, std::string_view method, const std::string& target,
                    const std::string& text, Channel& ch, Parser& p) {
    // At most two attempts. A resend happens only after the first, when the pooled connection gave
    // no byte, the method is GET or HEAD and the context is live; the fresh channel has reused
    // false, so its failure is reported.
    for (int attempt = 0;; ++attempt) {
      SyncConn s(*ch.conn);
      beast::error_code ec;
      {
        // The registration covers only the read: ending the context closes the connection, so the
        // blocked read_header returns.
        auto reg = ctx ? ctx->OnDone([c = ch.conn.get()] { c->Close(); }) : Context::Registration();
        bhttp::read_header(s, ch.buf, p, ec);
      }
      if (!ec) return {};
      if (attempt == 0 && ch.reused && s.received == 0 && Replayable(method) && !(ctx && ctx->Err())) {
        auto fresh = Send(ctx, method, target, text);
        if (!fresh) return Fail(fresh.error());
        ch = std::move(*fresh);
        ch.reused = false;
        continue;
      }
      return Fail(ReadError(ctx, method, target, s, ec));
    }
  }

  // Reads the rest of an answer whose header is in p, as text.
  template <class Parser>
  Result<std::string> ReadRest(const ContextPtr& ctx, std::string_view method, const std::string& target,
                               Channel& ch, Parser&& header_parser, size_t limit) {
    // Converts the header parser into one with a string body, keeping the header it has parsed and
    // its limits apart from the body limit set below.
    bhttp::response_parser<bhttp::string_body> p(std::move(header_parser));
    p.body_limit(limit);
    // An answer with no body, such as a 204 or Content-Length: 0, is already complete, and a
    // keep-alive connection goes back to the pool right away.
    if (p.is_done()) {
      if (p.keep_alive()) Release(ch);
      return std::move(p.get().body());
    }
    // Beast reads as much as the buffer has room for (at least 512 bytes):
    // room for a list of dozens of containers in a few reads.
    ch.buf.reserve(kBodyReadRoom);
    SyncConn s(*ch.conn);
    beast::error_code ec;
    {
      auto reg = ctx ? ctx->OnDone([c = ch.conn.get()] { c->Close(); }) : Context::Registration();
      bhttp::read(s, ch.buf, p, ec);
    }
    if (ec) return Fail(ReadError(ctx, method, target, s, ec));
    // keep_alive is read before the body is moved out, and the connection is pooled only after the
    // whole answer is read.
    bool keep = p.keep_alive();
    std::string body = std::move(p.get().body());
    if (keep) Release(ch);
    return body;
  }

  // Sends a request and reads its header into p.
  template <class Parser>
  Result<Channel> Start(const ContextPtr& ctx, std::string_view method, const std::string& target,
                        const std::string& text, Parser& p) {
    auto ch = Send(ctx, method, target, text);
    if (!ch) return Fail(ch.error());
    if (auto st = ReadHeader(ctx, method, target, text, *ch, p); !st) return Fail(st.error());
    return ch;
  }

  // Sends method and path with the query and an optional JSON body, and
  // reads the answer's header into p. `target` receives the request target.
  template <class Parser>
  Result<Channel> Request(const ContextPtr& ctx, std::string_view method, std::string_view path,
                          const Query& query, const boost::json::value* body, bool upgrade, Parser& p,
                          std::string& target) {
    // Every Request target is versioned; only Ping builds one without the version.
    target = Target(path, query, true);
    std::string payload = body ? json::Marshal(*body) : std::string();
    std::string text = RequestText(method, target, body ? &payload : nullptr, upgrade);
    // The header limit is set here for every request; each caller sets its own body limit.
    p.header_limit(kHeaderLimit);
    return Start(ctx, method, target, text, p);
  }

  // The Engine's error for a failure status, after reading its body.
  template <class Parser>
  Error StatusError(const ContextPtr& ctx, std::string_view method, const std::string& target,
                    Channel& ch, Parser&& p) {
    // Status and content type are taken before p is moved into ReadRest.
    int status = static_cast<int>(p.get().result_int());
    std::string ct(p.get()[bhttp::field::content_type]);
    auto body = ReadRest(ctx, method, target, ch, std::move(p), kErrorBodyLimit);
    // When the error body itself cannot be read, that read error is returned instead of the
    // Engine's.
    if (!body) return body.error();
    return ResponseError(status, ct, *body, Url(target));
  }
};

namespace {

// 4xx, 5xx and 3xx other than 304 fail: 301 fails, while 304, 204 and 101 succeed.
bool IsFailureStatus(int status) { return status >= 400 || (status >= 300 && status != 304); }

// The body of a streamed answer.
class StreamedBody : public ResponseBody {
 public:
  StreamedBody(Channel ch, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p,
               const ContextPtr& ctx)
      : ch_(std::move(ch)), p_(std::move(p)), ctx_(ctx) {
    // The registration lasts as long as the body, so ending the context closes a stream that is
    // waiting for data.
    if (ctx_) reg_ = ctx_->OnDone([c = ch_.conn.get()] { c->Close(); });
  }
  ~StreamedBody() override { reg_.Release(); }

  // Points the buffer_body at the caller's buffer and reads until at least one body byte lands
  // there: with n=4096 and 100 bytes arriving, it returns 100. It returns 0 once the answer is
  // complete, including at a close that follows a complete answer.
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (p_->is_done()) return size_t{0};
      p_->get().body().data = buf;
      p_->get().body().size = n;
      SyncConn s(*ch_.conn);
      beast::error_code ec;
      bhttp::read_some(s, ch_.buf, *p_, ec);
      // need_buffer only means the caller's buffer was filled.
      if (ec == bhttp::error::need_buffer) ec = {};
      // Beast leaves the unused room in body().size, so n minus it is the number of bytes written.
      size_t got = n - p_->get().body().size;
      // A read that parsed only framing, such as a chunk header, leaves got at 0, and the loop
      // reads again.
      if (got > 0) return got;
      if (ec) {
        if (ctx_) {
          if (auto e = ctx_->Err()) return Fail(*e);
        }
        if (s.last_error) return Fail(*s.last_error);
        if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
            ec == bhttp::error::partial_message) {
          if (p_->is_done()) return size_t{0};
          return Fail("unexpected EOF");
        }
        return Fail(ec.message());
      }
    }
  }

  // The hook is handed to the connection; this body never calls it itself.
  void SetBeforeWait(std::function<void()> fn) override { ch_.conn->SetBeforeWait(std::move(fn)); }

  void Close() override { ch_.conn->Close(); }

 private:
  // Owns the connection for the body's whole life; a streamed connection is never handed back to
  // the pool.
  Channel ch_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p_;
  ContextPtr ctx_;
  Context::Registration reg_;  // released first: the interrupt touches ch_
};

}  // namespace

// version_ starts as the configured API version, or kMaxAPIVersion when none is set; Ping may
// lower it.
EngineClient::EngineClient(EngineConfig cfg)
    : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->pool_key = IdlePool::Key(cfg_);
  version_ = cfg_.api_version.empty() ? std::string(kMaxAPIVersion) : cfg_.api_version;
}

EngineClient::~EngineClient() = default;

// The client itself holds no connection: answers read whole return theirs to the pool, and streams
// and hijacked connections own theirs.
void EngineClient::Close() {}

// A client with the same settings, pinned to this client's current version, so its Ping keeps that
// version.
std::unique_ptr<EngineClient> EngineClient::Sibling() const {
  EngineConfig cfg = cfg_;
  cfg.api_version = version_;
  return std::make_unique<EngineClient>(std::move(cfg));
}

Result<std::unique_ptr<EngineClient>> EngineClient::FromEnv() {
  auto cfg = EngineConfig::FromEnv();
  if (!cfg) return Fail(cfg.error());
  return std::make_unique<EngineClient>(std::move(*cfg));
}

Status EngineClient::Ping(const ContextPtr& ctx) {
  // The ping alone is sent without the version prefix, since it may run before any version is
  // settled.
  std::string target = impl_->Target("/_ping", {}, false);
  std::string text = impl_->RequestText("GET", target, nullptr, false);
  bhttp::response_parser<bhttp::empty_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(kErrorBodyLimit);
  auto ch = impl_->Start(ctx, "GET", target, text, p);
  if (!ch) return Fail(ch.error());
  int status = static_cast<int>(p.get().result_int());
  std::string server_version(p.get()["API-Version"]);
  // A 500 still serves to negotiate: its body is read and the version set, and only then is it
  // returned as an error; other failure statuses return at once.
  if (IsFailureStatus(status) && status != 500) {
    return Fail(impl_->StatusError(ctx, "GET", target, *ch, std::move(p)));
  }
  auto body = impl_->ReadRest(ctx, "GET", target, *ch, std::move(p), kErrorBodyLimit);
  if (!body) return Fail(body.error());
  // Only when no version was configured; a configured version is kept whatever the Engine answers.
  if (cfg_.api_version.empty()) {
    // The Engine's version, when it names one, if older than ours.
    std::string v = server_version.empty() ? "1.24" : server_version;
    version_ = VersionLess(v, kMaxAPIVersion) ? v : std::string(kMaxAPIVersion);
  }
  if (status == 500) return Fail(ResponseError(status, "", *body, impl_->Url(target)));
  // Recorded per address, so that for kAnsweredRecently Connect builds clients at this version
  // without a ping.
  IdlePool::Shared().Negotiated(impl_->pool_key, version_);
  return {};
}

Result<EngineResponse> EngineClient::Do(const ContextPtr& ctx, std::string_view method,
                                        std::string_view path, const Query& query,
                                        const boost::json::value* body) {
  std::string target;
  bhttp::response_parser<bhttp::empty_body> p;
  // Whole answers are capped at json::kMaxDocument.
  p.body_limit(json::kMaxDocument);
  auto ch = impl_->Request(ctx, method, path, query, body, false, p, target);
  if (!ch) return Fail(ch.error());
  int status = static_cast<int>(p.get().result_int());
  if (IsFailureStatus(status)) return Fail(impl_->StatusError(ctx, method, target, *ch, std::move(p)));
  auto rest = impl_->ReadRest(ctx, method, target, *ch, std::move(p), json::kMaxDocument);
  if (!rest) return Fail(rest.error());
  // A success keeps its status, such as 204 with an empty body.
  return EngineResponse{status, std::move(*rest)};
}

Result<boost::json::value> EngineClient::DoJSON(const ContextPtr& ctx, std::string_view method,
                                                std::string_view path, const Query& query,
                                                const boost::json::value* body) {
  auto r = Do(ctx, method, path, query, body);
  if (!r) return Fail(r.error());
  auto doc = json::Parse(r->body);
  // A body that is not JSON fails with the parser's message added.
  if (!doc) return Fail("cannot read the Docker Engine's answer: " + doc.error().message);
  return std::move(*doc);
}

Result<std::unique_ptr<ResponseBody>> EngineClient::Stream(const ContextPtr& ctx, std::string_view method,
                                                           std::string_view path, const Query& query,
                                                           const boost::json::value* body) {
  std::string target;
  bhttp::response_parser<bhttp::empty_body> p;
  // No body limit, because a followed log or pull has no set length.
  p.body_limit(boost::none);
  auto ch = impl_->Request(ctx, method, path, query, body, false, p, target);
  if (!ch) return Fail(ch.error());
  int status = static_cast<int>(p.get().result_int());
  if (IsFailureStatus(status)) return Fail(impl_->StatusError(ctx, method, target, *ch, std::move(p)));
  // The header parser is converted to one with a buffer body, so StreamedBody can read straight
  // into callers' buffers.
  auto bp = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>(std::move(p));
  bp->body_limit(boost::none);
  return std::unique_ptr<ResponseBody>(new StreamedBody(std::move(*ch), std::move(bp), ctx));
}

Result<std::unique_ptr<HijackedConn>> EngineClient::Hijack(const ContextPtr& ctx, std::string_view method,
                                                           std::string_view path, const Query& query,
                                                           const boost::json::value* body) {
  std::string target;
  bhttp::response_parser<bhttp::empty_body> p;
  p.body_limit(boost::none);
  p.eager(false);
  auto ch = impl_->Request(ctx, method, path, query, body, true, p, target);
  if (!ch) return Fail(ch.error());
  int status = static_cast<int>(p.get().result_int());
  // 101 and 200 both count as switched; any other success status is an error of its own, and a
  // failure status reads the Engine's error.
  if (status != 101 && status != 200) {
    if (!IsFailureStatus(status)) {
      return Fail(log::Sprintf("unexpected answer to a protocol switch: %d %s", status,
                               std::string(net::StatusText(status)).c_str()));
    }
    return Fail(impl_->StatusError(ctx, method, target, *ch, std::move(p)));
  }
  // Bytes Beast read past the header already belong to the raw stream, so HijackedConn serves them
  // before reading the connection.
  auto data = ch->buf.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  // A context that ended meanwhile is reported instead of handing out the connection.
  if (ctx && ctx->Err()) return Fail(*ctx->Err());
  // The connection leaves the client here and is never pooled.
  return std::make_unique<HijackedConn>(std::move(ch->conn), std::move(buffered));
}

// Always dials a new connection, bypassing the pool, and returns it after writing the request, so
// the caller reads the whole answer itself.
Result<std::unique_ptr<Conn>> EngineClient::SendGet(const ContextPtr& ctx, std::string_view path,
                                                    const Query& query) {
  std::string target = impl_->Target(path, query, true);
  std::string text = impl_->RequestText("GET", target, nullptr, false);
  DialFailure why;
  auto conn = Conn::Dial(ctx, cfg_.dial, &why);
  if (!conn) return Fail(impl_->TransportError(ctx, "GET", target, conn.error(), &why));
  // The registration covers only the write; afterwards the caller alone owns and closes the
  // connection.
  auto reg = ctx ? ctx->OnDone([c = conn->get()] { c->Close(); }) : Context::Registration();
  if (auto st = (*conn)->Write(text); !st) return Fail(impl_->TransportError(ctx, "GET", target, st.error(), nullptr));
  return std::move(*conn);
}

Result<std::unique_ptr<EngineClient>> Connect(const ContextPtr& ctx) {
  auto cfg = EngineConfig::FromEnv();
  if (!cfg) return Fail(cfg.error());
  if (auto version = IdlePool::Shared().Recent(IdlePool::Key(*cfg))) {
    // A connection to the Engine answered a moment ago and is still open:
    // the first call goes out on it, and notices the Engine's absence.
    if (cfg->api_version.empty()) cfg->api_version = *version;
    // cfg->api_version was filled only when the environment set none, so a configured version
    // wins.
    return std::make_unique<EngineClient>(std::move(*cfg));
  }
  // Otherwise a fresh client pings, which negotiates its version and records it for later clients.
  return ConnectAndPing(ctx);
}

Result<std::unique_ptr<EngineClient>> ConnectAndPing(const ContextPtr& ctx) {
  auto c = EngineClient::FromEnv();
  if (!c) return Fail(c.error());
  // A failed ping fails the whole connect, and the client is released.
  if (auto st = (*c)->Ping(ctx); !st) return Fail(st.error());
  return std::move(*c);
}

}  // namespace bk::docker
