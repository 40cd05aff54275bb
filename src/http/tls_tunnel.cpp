/*
 * Carries a TLS connection to and from a plain local socket, and answers plain HTTP that arrives
 * on a TLS port with a redirect. TLSContext::Load builds one SSL_CTX that every tunnel shares.
 * RunTLSTunnel runs on the tunnel's own thread: it blocks SIGPIPE, makes the client socket
 * non-blocking, runs the handshake under a single deadline, and hands the session to Pump. Pump
 * moves bytes between the session and the local end until either side ends or a stall outlasts its
 * timeout. RedirectToHTTPS reads only the request head, takes the target and the Host header from
 * it, and answers 308 or 400.
 */
#include "http/tls_tunnel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "http/conn_writer.h"

namespace bk::http {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest queued OpenSSL error and then empties the queue, so a later call does not
// report a stale failure. A zero code means the failing call queued nothing, so a generic text is
// returned instead.
std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "invalid certificate or key";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Gives the milliseconds left for poll, clamped to 0..60000 so the int cannot overflow. A longer
// deadline is reached over several poll rounds because callers loop. Example: a deadline 90 s away
// gives 60000 on the first round.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is recomputed on every round, so an EINTR retry does not extend the wait. A poll
  // timeout (r == 0) loops back, and the deadline check then returns false.
  for (;;) {
    int left = MillisLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

// Blocks SIGPIPE on this thread for good: OpenSSL writes with write(), and
// a client gone away must not end the process. The tunnel thread does
// nothing else.
void BlockSigPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Drives SSL_accept on the non-blocking socket. Each WANT_READ or WANT_WRITE waits for the
// readiness OpenSSL asked for and then retries. All steps share one deadline for the whole
// handshake rather than one per step. Any other result, such as a client closing mid-handshake,
// fails the handshake.
bool Handshake(SSL* ssl, int net, Clock::time_point deadline) {
  for (;;) {
    // SSL_get_error consults the thread's error queue, so the queue is emptied before each call
    // and only this call's outcome is judged.
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) return true;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!WaitFor(net, POLLIN, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(net, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
}

// Moves bytes both ways until one side ends. Every socket call is
// non-blocking; poll waits for whatever the pending work needs.
void Pump(SSL* ssl, int net, int local, std::chrono::milliseconds stall_timeout) {
  // Each direction holds at most one chunk in flight: a new read happens only once the previous
  // chunk is fully written. This caps memory at two 16 KiB buffers and pushes back on a sender
  // whose peer is slow.
  char buf[16 * 1024];
  std::string to_local, to_net;
  size_t local_off = 0, net_off = 0;
  bool net_done = false, local_done = false;
  auto last_progress = Clock::now();
  for (;;) {
    bool progress = false;
    short read_wants = POLLIN, write_wants = POLLOUT;
    // Client -> session.
    if (to_local.empty() && !net_done) {
      ERR_clear_error();
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        to_local.assign(buf, static_cast<size_t>(n));
        local_off = 0;
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        // OpenSSL may need the socket writable even to read, so the event to poll for is recorded
        // per direction rather than assumed.
        if (e == SSL_ERROR_WANT_READ) read_wants = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) read_wants = POLLOUT;
        else net_done = true;
      }
    }
    if (!to_local.empty()) {
      ssize_t w = ::send(local, to_local.data() + local_off, to_local.size() - local_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        local_off += static_cast<size_t>(w);
        if (local_off == to_local.size()) to_local.clear();
        progress = true;
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return;  // the session has ended
      }
    }
    // Returning only once to_local is drained means the client's last bytes still reach the
    // session before it sees the end.
    if (net_done && to_local.empty()) return;  // the client has gone: closing local tells the session
    // Session -> client.
    if (to_net.empty() && !local_done) {
      // A zero or a hard error from recv marks the session side done. A chunk already read is
      // still written to the client first.
      ssize_t r = ::recv(local, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        to_net.assign(buf, static_cast<size_t>(r));
        net_off = 0;
        progress = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        local_done = true;
      }
    }
    if (!to_net.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl, to_net.data() + net_off, static_cast<int>(to_net.size() - net_off));
      if (n > 0) {
        net_off += static_cast<size_t>(n);
        if (net_off == to_net.size()) to_net.clear();
        progress = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) write_wants = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) write_wants = POLLOUT;
        else return;  // the client has gone
      }
    }
    // The session's end is acted on only after its last bytes have reached the client, so
    // close_notify follows all the data.
    if (local_done && to_net.empty()) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // close_notify, best effort
      return;
    }
    // After any progress the loop goes round at once without polling, so both directions are tried
    // again. Poll is reached only when nothing moved.
    if (progress) {
      last_progress = Clock::now();
      continue;
    }
    // Each socket is polled only for what pending work needs. Local is polled for reading while
    // to_net has room and for writing while client bytes wait. Net is polled for the events
    // OpenSSL asked for. A descriptor of -1 makes poll skip the entry.
    short local_events = static_cast<short>((to_net.empty() && !local_done ? POLLIN : 0) |
                                            (!to_local.empty() ? POLLOUT : 0));
    short net_events = static_cast<short>((to_local.empty() && !net_done ? read_wants : 0) |
                                          (!to_net.empty() ? write_wants : 0));
    pollfd p[2] = {{local_events ? local : -1, local_events, 0}, {net_events ? net : -1, net_events, 0}};
    // The stall clock runs only while data waits to be written; an idle tunnel polls in 60 s
    // rounds with no limit. The +1 rounds the truncated wait up so the next check sees the expiry
    // instead of spinning. Example: a 30 s timeout with the last progress 29.5 s ago polls for
    // about 501 ms.
    bool waiting_data = !to_net.empty() || !to_local.empty();
    if (waiting_data && Clock::now() - last_progress > stall_timeout) return;
    int r = ::poll(p, 2, waiting_data ? MillisLeft(last_progress + stall_timeout) + 1 : 60'000);
    if (r < 0 && errno != EINTR) return;
  }
}

// Only characters of host names, IPv4 addresses, bracketed IPv6 literals and a port may enter the
// Location header. Anything else, including CR or LF, which would end the header line, is refused.
bool PlainHostHeader(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// The target must start with a slash and hold only printable ASCII without spaces, so it can be
// appended to the Location text as it is. This refuses an absolute-form target.
bool PlainTarget(std::string_view target) {
  if (target.empty() || target.front() != '/' || target.size() > 4096) return false;
  for (char c : target)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

// ctx_ is owned by the TLSContext right after creation, so every failure return below frees the
// SSL_CTX through the destructor.
Result<std::shared_ptr<TLSContext>> TLSContext::Load(const std::string& cert_file, const std::string& key_file) {
  std::shared_ptr<TLSContext> c(new TLSContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: cannot create context: " + SSLErrorText());
  c->ctx_ = ctx;
  // TLS 1.2 is the lowest version accepted, renegotiation is off, and the server's cipher order
  // wins. Partial writes let SSL_write report part of a buffer as written, which Pump counts in
  // net_off.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
    return Fail("tls: cannot load the certificate " + cert_file + " (PEM expected): " + SSLErrorText());
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail("tls: cannot load the key " + key_file + " (PEM expected): " + SSLErrorText());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Fail("tls: the key " + key_file + " does not belong to the certificate " + cert_file);
  return c;
}

TLSContext::~TLSContext() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The socket must be non-blocking before the handshake, because Handshake and Pump rely on WANT
// results and poll instead of blocking calls. SSL_free leaves net open for the caller.
bool RunTLSTunnel(const TLSContext& ctx, int net, int local, std::chrono::milliseconds handshake_timeout,
                  std::chrono::milliseconds stall_timeout) {
  BlockSigPipe();
  int flags = ::fcntl(net, F_GETFL);
  if (flags < 0 || ::fcntl(net, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx.Native()));
  if (!ssl) return false;
  SSL_set_fd(ssl, net);
  bool ok = Handshake(ssl, net, Clock::now() + handshake_timeout);
  if (ok) Pump(ssl, net, local, stall_timeout);
  SSL_free(ssl);
  // Clears the queue so this thread's next use of OpenSSL starts without leftover errors.
  ERR_clear_error();
  return ok;
}

// Collects the head until the blank line, the 8192-byte cap, the deadline or the client's end. A
// head cut off at the cap is still parsed as far as it goes.
void RedirectToHTTPS(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (!WaitFor(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // EAGAIN after poll has reported the socket readable just waits again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto line_end = head.find("\r\n");
  // With no CRLF the whole text counts as the request line. The target stays empty when the line
  // has fewer than two spaces, and PlainTarget then refuses it. Example: "GET /a?b HTTP/1.1" gives
  // sp1 3, sp2 8 and the target "/a?b".
  std::string_view line(head.data(), line_end == std::string::npos ? head.size() : line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  std::string_view target = sp2 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  size_t pos = line_end;
  // Walks the header lines from one CRLF to the next. An empty line (next == pos + 2) ends the
  // head, and a last line without CRLF is not read. With no CRLF at all, pos is npos, the loop is
  // skipped and host stays empty.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    std::string_view field(head.data() + pos + 2, next - pos - 2);
    auto colon = field.find(':');
    // Compares the name with "host" ignoring case by setting the ASCII lowercase bit. colon == 4
    // requires a name of exactly four bytes, so "Hostname:" or " host:" does not match. Only the
    // first Host field is used.
    if (colon == 4 && (field[0] | 0x20) == 'h' && (field[1] | 0x20) == 'o' && (field[2] | 0x20) == 's' &&
        (field[3] | 0x20) == 't') {
      std::string_view v = field.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      host = std::string(v);
      break;
    }
    pos = next;
  }
  // A missing Host header leaves host empty, which is answered with 400.
  if (!PlainHostHeader(host) || !PlainTarget(target)) {
    WriteSimple(fd, 400, "this port speaks HTTPS");
    return;
  }
  std::string location = "https://" + host + std::string(target);
  SendAll(fd, {"HTTP/1.1 308 Permanent Redirect\r\nLocation: ", location,
               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
}

}  // namespace bk::http
