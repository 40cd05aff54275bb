/*
 * Implements the connection. Dial creates the wake-up eventfd, registers Close on the context,
 * then ConnectSocket opens a Unix or TCP socket and Handshake, when asked, puts an OpenSSL session
 * on it. Every wait goes through WaitFor, which polls the socket beside the eventfd. Close raises
 * the eventfd and shuts the socket down, but leaves closing to the destructor, so any blocked step
 * wakes and reports the closed error. Read, ReadNow and IdleAndOpen build on ReadOnce, while Write
 * and CloseWrite send. TLS calls from the reader and writer threads are serialised through
 * SSLCall's mutex, with SIGPIPE blocked for each call.
 */
#include "base/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/net/resolve.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::net {
namespace {

// Every step returns this text once Close has run, whatever it was doing; the kCanceled kind lets
// callers recognise it.
constexpr const char* kClosedText = "use of closed network connection";

Error ClosedError() { return Error(kClosedText, ErrorKind::kCanceled); }

// The text of OpenSSL's oldest queued error, or fallback.
std::string SSLErrorText(std::string_view fallback) {
  // ERR_get_error removes the oldest entry from this thread's error queue; with nothing queued the
  // fallback is returned as given.
  unsigned long e = ERR_get_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
  std::string s = buf;
  // A string without a colon is returned whole.
  auto pos = s.rfind(':');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

// A certificate check failure worded as TLS clients commonly word it.
std::string VerifyErrorText(long result, const std::string& server_name) {
  // Several chain-building failures share one "unknown authority" text. Name and address
  // mismatches quote server_name, so a mismatch for "reg.local" reads "x509: certificate is not
  // valid for reg.local".
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for " + server_name;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      // Any other code falls back to OpenSSL's own description behind the same "x509: " prefix.
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// Engine has gone; the process does not ignore that signal. While an SSL call
// runs, SIGPIPE is blocked on this thread and one it caused is discarded.
class SigPipeGuard {
 public:
  // Records whether a SIGPIPE was already pending before blocking it, so the destructor only
  // consumes one that the guarded call itself caused.
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigPipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    // While SIGPIPE is blocked, one raised during the call stays pending. sigtimedwait with a zero
    // timeout takes it off the pending set, retrying only on EINTR. A SIGPIPE that was pending
    // before the guard is left alone.
    if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // The old mask is restored only after the pending signal has been consumed; restoring it first
    // would deliver the signal, which the process does not ignore.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool pending_before_ = false;
};

// True when host parses as an IPv4 or IPv6 literal; the buffer is sized for the larger IPv6 form.
// Handshake uses it to choose address checking instead of SNI and name checking.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// The descriptors are closed only here, so a Close from another thread never frees a descriptor
// number that a read or write still in progress could see reused. The session is freed before the
// context it was made from.
Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Conn::Close() {
  // Only the first caller gets past exchange. The flag is set before the wake-up, so any WaitFor
  // that the eventfd wakes already sees closed_.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Once written, the eventfd stays readable, so this and every later poll in WaitFor returns at
  // once. shutdown also makes a recv or send in progress return.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Polls the socket for events and the eventfd for readability. events may be 0 (ConnectSocket uses
// that as a sleep), and timeout_ms -1 waits without limit. It returns kDeadline when poll times
// out and the closed error when the eventfd fired or closed_ is set. Otherwise it returns success,
// even when the socket reported POLLERR or POLLHUP, and the call that follows meets that error.
Status Conn::WaitFor(short events, int timeout_ms) {
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    struct pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (r == 0) return Fail("i/o timeout", ErrorKind::kDeadline);
    if (p[1].revents || closed_.load()) return Fail(ClosedError());
    return {};
  }
}

Result<std::unique_ptr<Conn>> Conn::Dial(const ContextPtr& ctx, const DialOptions& opts,
                                         DialFailure* why) {
  // why may be null; a local then absorbs the writes, so the steps below need no checks.
  DialFailure ignored;
  if (!why) why = &ignored;
  std::unique_ptr<Conn> c(new Conn());
  // The eventfd must exist before anything can block, since both WaitFor and the resolver (as
  // cancel_fd) poll it.
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return Fail("eventfd: " + ErrnoText(errno));
  // One deadline covers resolution, connect and handshake together. With a 30000 ms timeout and 12
  // s spent resolving, connect and handshake share the remaining 18 s.
  c->dial_deadline_ = std::chrono::steady_clock::now() + opts.timeout;
  Conn* raw = c.get();
  // interrupt is declared after c, so on any early return it is destroyed before the Conn that its
  // callback points to.
  auto interrupt = ctx ? ctx->OnDone([raw] { raw->Close(); }) : Context::Registration();
  if (auto st = c->ConnectSocket(opts, why); !st) return Fail(st.error());
  if (opts.use_tls) {
    if (auto st = c->Handshake(opts, why); !st) return Fail(st.error());
  }
  // The check follows the release. If the context ended while the dial was finishing, Close has
  // already run, and the dial is reported as closed instead of handing back a connection that
  // cannot be used.
  interrupt.Release();
  if (c->closed_.load()) return Fail(ClosedError());
  return c;
}

// Reuses Handshake on the existing fd_ with a fresh deadline, so a plain connection gains its
// session in place. The callback captures this, as the caller owns the Conn.
Status Conn::StartTLS(const ContextPtr& ctx, const TLSOptions& tls, std::chrono::milliseconds timeout,
                      DialFailure* why) {
  DialFailure ignored;
  if (!why) why = &ignored;
  if (ssl_) return Fail("tls: the connection already uses TLS");
  dial_deadline_ = std::chrono::steady_clock::now() + timeout;
  DialOptions opts;
  opts.use_tls = true;
  opts.tls = tls;
  auto interrupt = ctx ? ctx->OnDone([this] { Close(); }) : Context::Registration();
  if (auto st = Handshake(opts, why); !st) return st;
  interrupt.Release();
  if (closed_.load()) return Fail(ClosedError());
  return {};
}

Status Conn::ConnectSocket(const DialOptions& opts, DialFailure* why) {
  // Clamped to 0 once the deadline has passed, so poll is never given a negative timeout, which
  // would mean no limit.
  auto remaining_ms = [this] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        dial_deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  std::string prefix = "dial " + opts.network + " " + opts.address + ": ";

  // The path must fit in sun_path with room for a terminating zero, which the zeroed sockaddr
  // supplies; with Linux's 108-byte sun_path, paths of up to 107 bytes are accepted.
  if (opts.network == "unix") {
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (opts.address.empty() || opts.address.size() >= sizeof sa.sun_path) {
      why->sys_errno = EINVAL;
      return Fail(prefix + "connect: " + ErrnoText(EINVAL));
    }
    std::memcpy(sa.sun_path, opts.address.data(), opts.address.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Fail(prefix + "socket: " + ErrnoText(errno));
    for (;;) {
      if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) return {};
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EINPROGRESS) {
        // The listener's backlog is full: try again shortly.
        int left = remaining_ms();
        if (left == 0) {
          why->timeout = true;
          return Fail(prefix + "connect: i/o timeout", ErrorKind::kDeadline);
        }
        // Polls with no socket events, so only the eventfd or the timeout ends the wait: a sleep
        // of at most 10 ms that Close cuts short. The expected timeout is ignored, and connect is
        // tried again until remaining_ms reaches 0.
        auto st = WaitFor(0, std::min(left, 10));
        if (!st && !st.error().Is(ErrorKind::kDeadline)) return st;
        continue;
      }
      why->sys_errno = err;
      return Fail(prefix + "connect: " + ErrnoText(err));
    }
  }

  if (opts.network != "tcp") return Fail("dial " + opts.network + ": unknown network " + opts.network);
  auto split = url::SplitHostPortStrict(opts.address);
  // The port part must be present; an empty host is allowed and becomes "localhost" in the lookup
  // below.
  if (!split || split->second.empty()) return Fail(prefix + "address " + opts.address + ": missing port in address");
  const auto& [host, port] = *split;
  auto port_num = str::ParseUint(port, 16);
  if (!port_num) return Fail(prefix + "address " + opts.address + ": invalid port");
  // Names are resolved without the C library's NSS (see resolve.h).
  ResolveOptions lookup;
  lookup.deadline = dial_deadline_;
  // The resolver is given the dial's deadline and the eventfd, so a timeout or a Close also stops
  // a lookup in progress. Its kDeadline and kCanceled errors are reworded as the dial's own
  // errors.
  lookup.cancel_fd = wake_fd_;
  auto endpoints = Resolve(nullptr, host.empty() ? "localhost" : host, static_cast<uint16_t>(*port_num), lookup);
  if (!endpoints) {
    if (endpoints.error().Is(ErrorKind::kDeadline)) {
      why->timeout = true;
      return Fail(prefix + "i/o timeout", ErrorKind::kDeadline);
    }
    if (endpoints.error().Is(ErrorKind::kCanceled)) return Fail(ClosedError());
    return Fail("dial tcp: " + endpoints.error().message);
  }
  // last holds the error of the most recent endpoint tried. When every endpoint fails, the dial
  // reports that error, and when there are no endpoints at all it reports "no address".
  Error last("dial tcp " + opts.address + ": no address");
  for (const auto& ep : *endpoints) {
    // Each attempt starts with a fresh socket; the socket from a failed earlier endpoint is closed
    // first.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    fd_ = ::socket(ep.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      last = Error(prefix + "socket: " + ErrnoText(errno));
      continue;
    }
    int r = ::connect(fd_, ep.Addr(), ep.len);
    int err = r == 0 ? 0 : errno;
    // A nonblocking connect normally answers EINPROGRESS. The socket becoming writable means the
    // connect finished, and SO_ERROR then gives its result. A timeout ends the whole dial instead
    // of moving on to the next endpoint, because the deadline is shared.
    if (err == EINPROGRESS || err == EINTR) {
      auto st = WaitFor(POLLOUT, remaining_ms());
      if (!st) {
        if (st.error().Is(ErrorKind::kDeadline)) {
          why->timeout = true;
          return Fail(prefix + "i/o timeout", ErrorKind::kDeadline);
        }
        return st;
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      // Sends small writes such as request headers at once; a failure to set it is ignored.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {};
    }
    why->sys_errno = err;
    last = Error(prefix + "connect: " + ErrnoText(err));
  }
  return Fail(last);
}

Status Conn::Handshake(const DialOptions& opts, DialFailure* why) {
  const TLSOptions& t = opts.tls;
  // fail marks the failure as TLS and config_fail as configuration; errors from waiting (closed or
  // timeout, apart from the handshake timeout flag) set neither.
  auto fail = [&](std::string text) {
    why->tls = true;
    return Fail(std::move(text));
  };
  auto config_fail = [&](std::string text) {
    why->config = true;
    return Fail(std::move(text));
  };
  // Read the files first so that a missing one is named plainly.
  std::string ca, cert, key;
  if (!t.ca_file.empty()) {
    auto r = files::ReadFile(t.ca_file, 1 << 20);
    if (!r) return config_fail("could not read CA certificate \"" + t.ca_file + "\": " + r.error().message);
    ca = std::move(*r);
  }
  if (!t.cert_file.empty() || !t.key_file.empty()) {
    auto c = files::ReadFile(t.cert_file, 1 << 20);
    if (!c) return config_fail("Could not load X509 key pair: " + c.error().message);
    auto k = files::ReadFile(t.key_file, 1 << 20);
    if (!k) return config_fail("Could not load X509 key pair: " + k.error().message);
  }

  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("tls: " + SSLErrorText("cannot create context"));
  ssl_ctx_ = ctx;
  // TLS 1.2 is the lowest version offered.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  // A given CA file replaces the system roots. Without one, the default paths are loaded only when
  // verifying, so with verify off and no CA file no roots are loaded.
  if (!t.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, t.ca_file.c_str(), nullptr) != 1) {
      return config_fail("failed to append certificates from PEM file: \"" + t.ca_file + "\"");
    }
  } else if (t.verify) {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (!t.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, t.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return config_fail("Could not load X509 key pair: " + SSLErrorText("invalid certificate or key"));
    }
  }
  // With SSL_VERIFY_PEER, a failed chain or name check aborts SSL_connect, and the loop below then
  // reads the reason from SSL_get_verify_result.
  SSL_CTX_set_verify(ctx, t.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

  ssl_ = SSL_new(ctx);
  if (!ssl_) return fail("tls: " + SSLErrorText("cannot create session"));
  // The session uses the nonblocking socket directly, so SSL_connect, SSL_read_ex and SSL_write_ex
  // answer WANT_READ or WANT_WRITE instead of blocking, and the callers wait in WaitFor.
  SSL_set_fd(ssl_, fd_);
  // Allows a write that is retried after WANT_WRITE to pass a buffer pointer different from the
  // first attempt's.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An IP literal is never sent as SNI and is checked against the certificate's addresses. A name
  // is sent as SNI and checked as a host name, with a wildcard accepted only as a whole label. An
  // empty server_name sets neither.
  bool is_ip = IsIPAddress(t.server_name);
  if (!is_ip && !t.server_name.empty()) SSL_set_tlsext_host_name(ssl_, t.server_name.c_str());
  if (t.verify && !t.server_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, t.server_name.c_str(), 0);
    }
  }

  for (;;) {
    ERR_clear_error();
    int r, sys_err;
    {
      SigPipeGuard no_sigpipe;
      // errno is zeroed and then read back inside the guard's scope, before the guard's destructor
      // makes system calls of its own that could change it. A zero then means no system call
      // failed.
      errno = 0;
      r = SSL_connect(ssl_);
      sys_err = errno;
    }
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    // The remaining time is recomputed on each round, so dial_deadline_ bounds the whole handshake
    // and not each single wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dial_deadline_ -
                                                                     std::chrono::steady_clock::now());
    int left_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto st = WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_ms);
      if (!st) {
        if (st.error().Is(ErrorKind::kDeadline)) {
          why->timeout = true;
          return Fail("TLS handshake timeout", ErrorKind::kDeadline);
        }
        return st;
      }
      continue;
    }
    // The verify result is checked first because it names the certificate problem more precisely
    // than the handshake error does.
    long vr = SSL_get_verify_result(ssl_);
    if (vr != X509_V_OK) return fail(VerifyErrorText(vr, t.server_name));
    // A failure that follows Close, which shut the socket down, is reported as the closed error
    // and not as a TLS fault.
    if (closed_.load()) return Fail(ClosedError());
    // SYSCALL with an empty error queue means the socket itself failed. errno names the cause, and
    // an errno of 0 reads as "EOF", the peer having closed during the handshake.
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return fail(sys_err ? "remote error: " + ErrnoText(sys_err) : std::string("EOF"));
    }
    return fail("remote error: tls: " + SSLErrorText("handshake failure"));
  }
}

// Holds the mutex only for the call itself, never during WaitFor, so a reader waiting for data
// does not block a writer. OpenSSL does not allow one SSL object to be used from two threads at
// once.
Conn::SSLOutcome Conn::SSLCall(const std::function<int(ssl_st*)>& call) {
  std::lock_guard lock(ssl_mu_);
  SigPipeGuard no_sigpipe;
  ERR_clear_error();
  errno = 0;
  int r = call(ssl_);
  SSLOutcome out;
  out.sys_err = errno;
  // A return of 1 is success for both SSL_read_ex and SSL_write_ex; any other value is classified
  // by SSL_get_error. Only SSL and SYSCALL errors take the queued text, which is empty when
  // nothing is queued.
  out.error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  if (out.error == SSL_ERROR_SSL || out.error == SSL_ERROR_SYSCALL) out.text = SSLErrorText("");
  return out;
}

// Makes one nonblocking attempt. It returns the bytes read, or 0 with *wait set to POLLIN or
// POLLOUT when it would block, or 0 with *wait left at 0 at the end of the stream. A TLS read can
// ask for POLLOUT when the session must write first.
Result<size_t> Conn::ReadOnce(char* buf, size_t n, short* wait) {
  *wait = 0;
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    if (!ssl_) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      // A recv of 0 is the end of the stream and is passed on with *wait still 0.
      if (r >= 0) return static_cast<size_t>(r);
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        *wait = POLLIN;
        return size_t{0};
      }
      // Once closed_ is set, any failure is reported as the closed error.
      if (closed_.load()) return Fail(ClosedError());
      return Fail("read: " + ErrnoText(err));
    }
    size_t got = 0;
    auto [e, sys_err, text] = SSLCall([&](SSL* ssl) { return SSL_read_ex(ssl, buf, n, &got); });
    if (e == SSL_ERROR_NONE) return got;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *wait = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return size_t{0};
    }
    if (closed_.load()) return Fail(ClosedError());
    // A close_notify from the peer, a SYSCALL failure with no OpenSSL text and errno 0 or
    // ECONNRESET, and OpenSSL's unexpected-EOF text all count as the end of the stream and return
    // 0.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (e == SSL_ERROR_SYSCALL && text.empty()) {
      if (sys_err == 0 || sys_err == ECONNRESET) return size_t{0};
      return Fail("read: " + ErrnoText(sys_err));
    }
    if (text == "unexpected eof while reading") return size_t{0};
    return Fail("tls: " + (text.empty() ? std::string("read failed") : text));
  }
}

// Loops on ReadOnce until it yields data, the end of the stream or an error. before_wait_ runs
// only before a wait for POLLIN, not when TLS waits to write. The wait has no timeout, so only the
// peer or Close ends it.
Result<size_t> Conn::Read(char* buf, size_t n) {
  // Returns 0 without touching the socket, which the caller cannot tell apart from the end of the
  // stream.
  if (n == 0) return size_t{0};
  for (;;) {
    short wait = 0;
    auto r = ReadOnce(buf, n, &wait);
    if (!r || wait == 0) return r;
    if (wait == POLLIN && before_wait_) before_wait_();
    if (auto st = WaitFor(wait); !st) return Fail(st.error());
  }
}

// Unlike Read, it never calls before_wait_ and never waits.
Result<size_t> Conn::ReadNow(char* buf, size_t n, short* wait) {
  *wait = 0;
  if (n == 0) return size_t{0};
  return ReadOnce(buf, n, wait);
}

bool Conn::IdleAndOpen() {
  if (closed_.load()) return false;
  // A few rounds: TLS 1.3 servers send session tickets after the
  // handshake, which are read here and are no sign of a closed connection.
  for (int round = 0; round < 4; ++round) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    // A signal that interrupts the zero-timeout poll counts as idle.
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (!ssl_) return false;  // an end of stream, or bytes nobody asked for
    char byte;
    short wait = 0;
    // A one-byte TLS read. A record that carries only a ticket is consumed, and the read then asks
    // for POLLIN (0 bytes, *wait set), so the loop polls again. Real data, the end of the stream
    // or an error gives false.
    auto got = ReadOnce(&byte, 1, &wait);
    if (!got || wait == 0) return false;
  }
  // A socket that is still readable after four rounds counts as not idle.
  return false;
}

// Loops until every byte is accepted: partial sends and partial TLS writes shrink data, and the
// loop retries. Waits have no timeout. MSG_NOSIGNAL keeps a plain send from raising SIGPIPE, so
// only the TLS path needs the guard.
Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return Fail(ClosedError());
    if (!ssl_) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (auto st = WaitFor(POLLOUT); !st) return st;
        continue;
      }
      if (closed_.load()) return Fail(ClosedError());
      return Fail("write: " + ErrnoText(err));
    }
    size_t put = 0;
    auto [e, sys_err, text] = SSLCall([&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &put); });
    if (e == SSL_ERROR_NONE) {
      data.remove_prefix(put);
      continue;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
      continue;
    }
    if (closed_.load()) return Fail(ClosedError());
    // A SYSCALL failure without an errno is reported as EPIPE.
    if (e == SSL_ERROR_SYSCALL && text.empty()) return Fail("write: " + ErrnoText(sys_err ? sys_err : EPIPE));
    return Fail("tls: " + (text.empty() ? std::string("write failed") : text));
  }
  return {};
}

// Takes the session lock so that close_notify cannot interleave with a concurrent Write. The
// result of SSL_shutdown is not checked, and the TCP half-close follows either way.
Status Conn::CloseWrite() {
  if (closed_.load()) return Fail(ClosedError());
  if (ssl_) {
    std::lock_guard lock(ssl_mu_);
    SigPipeGuard no_sigpipe;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the answer is read by Read
  }
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail("shutdown: " + ErrnoText(errno));
  return {};
}

}  // namespace bk::net
