// HTTPS on the server's connections. The session loop reads and writes a
// plain socket; for a TLS connection it gets one end of a socket pair, and
// a tunnel thread carries the bytes between the other end and the TLS
// session on the client's socket. A plain-HTTP request on a TLS listener is
// answered with a redirect to the same address over HTTPS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/layer.h"

namespace bk::http {

// A server certificate chain and its key, loaded from PEM files.
class TLSContext {
 public:
  // Fails when a file cannot be read, is not PEM, or the key does not
  // belong to the certificate.
  static Result<std::shared_ptr<TLSContext>> Load(const std::string& cert_file, const std::string& key_file);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  void* Native() const { return ctx_; }

 private:
  TLSContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX
};

// True when the first byte a client sent starts a TLS handshake.
inline bool StartsTLSHandshake(unsigned char first) { return first == 0x16; }

// Runs the TLS side of an accepted connection `net` on the calling thread:
// the handshake (within `handshake_timeout`), then the bytes both ways
// between the TLS session and `local` until either side ends or the client
// takes in nothing for `stall_timeout` while data waits. Returns false when
// the handshake failed (nothing reached `local`). Closes neither socket.
bool RunTLSTunnel(const TLSContext& ctx, int net, int local, std::chrono::milliseconds handshake_timeout,
                  std::chrono::milliseconds stall_timeout);

// Reads a plain-HTTP request head from `fd` (within `timeout`, at most a
// few kilobytes) and answers 308 to https://<Host><target>, or 400 when
// the Host header or the target is not plain. Does not close `fd`.
void RedirectToHTTPS(int fd, std::chrono::milliseconds timeout);

}  // namespace bk::http
