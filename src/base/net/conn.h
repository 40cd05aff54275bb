// One byte-stream connection to the Docker Engine: a Unix socket, a TCP
// socket or TLS over TCP. Every blocking step waits in poll() beside a wake-up
// descriptor, so Close() (from any thread, or from a context's interrupt)
// makes a blocked dial, read or write return at once without racing the
// descriptor's reuse: the socket itself is only closed by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct ssl_st;  // OpenSSL's SSL, kept out of this header

namespace bk::net {

// Something bytes are read from. Read returns how many bytes it put into buf
// (at least 1), 0 at the end of the stream, or the error that stopped it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// TLS settings of a dial; the files are PEM.
struct TLSOptions {
  std::string ca_file;    // trusted roots; empty: none loaded
  std::string cert_file;  // client certificate; empty: none presented
  std::string key_file;
  bool verify = true;       // check the server's chain and name
  std::string server_name;  // host name or IP address checked and sent as SNI
};

struct DialOptions {
  std::string network;  // "unix" or "tcp"
  std::string address;  // socket path, or "host:port"
  bool use_tls = false;
  TLSOptions tls;
  std::chrono::milliseconds timeout{30000};  // connect and handshake, besides the context
};

// Why a dial failed, for callers that word the error for the user.
struct DialFailure {
  int sys_errno = 0;     // errno of a failed connect (ECONNREFUSED, ENOENT, EACCES, ...)
  bool timeout = false;  // the dial time limit passed
  bool tls = false;      // the TLS handshake or the certificate check failed
  bool config = false;   // the TLS files could not be used (nothing was sent)
};

// Thread-safety: one thread may read while another writes; Close() may be
// called from any thread at any time, also while a read or write blocks.
class Conn : public Reader {
 public:
  // Connects (and, with TLS, completes the handshake). The context's end
  // interrupts the dial. The error text reads like "dial unix /x.sock:
  // connect: no such file or directory"; `why` says what failed.
  static Result<std::unique_ptr<Conn>> Dial(const ContextPtr& ctx, const DialOptions& opts,
                                            DialFailure* why = nullptr);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts TLS on a connection dialled without it (a tunnel that an HTTP
  // proxy opened with CONNECT). The context's end and the time limit
  // interrupt the handshake; errors read as Dial's.
  Status StartTLS(const ContextPtr& ctx, const TLSOptions& tls, std::chrono::milliseconds timeout,
                  DialFailure* why = nullptr);

  Result<size_t> Read(char* buf, size_t n) override;
  // Reads what has arrived without waiting. When nothing has, returns 0 with
  // *wait set to the poll() events to wait for on PollFd() (POLLIN, or
  // POLLOUT while TLS needs to write); *wait is 0 otherwise, and then a 0
  // is the end of the stream. One reader at a time, as Read.
  Result<size_t> ReadNow(char* buf, size_t n, short* wait);
  // The socket, for a caller that waits on many connections in one poll()
  // (ReadNow until it asks to wait: TLS keeps no bytes back after that).
  int PollFd() const { return fd_; }
  // For a kept-alive connection between requests: true when the peer has
  // neither closed it nor sent anything unasked. Reads only TLS records
  // that carry no data (session tickets).
  bool IdleAndOpen();
  // Runs fn on the reading thread whenever a Read finds nothing arrived and
  // is about to wait: the moment for a consumer to send on what it gathered
  // from the reads that did not wait. Set before reading starts.
  void SetBeforeWait(std::function<void()> fn) { before_wait_ = std::move(fn); }
  // Writes all of data.
  Status Write(std::string_view data);
  // Ends the sending direction (TLS: close_notify, then the TCP half-close);
  // reading goes on.
  Status CloseWrite();
  // Shuts the connection down: blocked and later reads and writes fail with
  // "use of closed network connection". Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  Conn() = default;
  Status WaitFor(short events, int timeout_ms = -1);
  Result<size_t> ReadOnce(char* buf, size_t n, short* wait);
  Status Handshake(const DialOptions& opts, DialFailure* why);
  // One call of the TLS session under its lock, with SIGPIPE blocked: the
  // session's error code, errno after the call and the library's text of a
  // failure.
  struct SSLOutcome {
    int error = 0;
    int sys_err = 0;
    std::string text;
  };
  SSLOutcome SSLCall(const std::function<int(ssl_st*)>& call);
  Status ConnectSocket(const DialOptions& opts, DialFailure* why);

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd raised by Close()
  std::atomic<bool> closed_{false};
  ssl_st* ssl_ = nullptr;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::mutex ssl_mu_;        // serialises calls on ssl_ (reader and writer threads)
  std::chrono::steady_clock::time_point dial_deadline_;
  std::function<void()> before_wait_;
};

}  // namespace bk::net
