// Response writing on a server connection: the status line and headers,
// a Content-Length answer when the handler never flushes, chunked streaming
// when it does, and the hand-over of the connection to another protocol.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/layer.h"
#include "http/request.h"

namespace bk::http {

// Writes all of data to a socket; false when the peer is gone.
bool SendAll(int fd, std::string_view data);
// Writes the pieces one after another in as few calls as the socket takes
// (at most 8 pieces).
bool SendAll(int fd, std::initializer_list<std::string_view> pieces);
// A whole JSON envelope answer {"code":status,"message":message} that closes
// the connection; for answers the server gives before any handler runs.
void WriteSimple(int fd, int status, std::string_view message);

class ConnWriter : public ResponseWriter {
 public:
  // take_buffered hands out the bytes read past the request (for Hijack).
  ConnWriter(int fd, bool head, bool keep_alive, std::function<std::string()> take_buffered)
      : fd_(fd), head_(head), keep_alive_(keep_alive), take_buffered_(std::move(take_buffered)) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  std::string GetHeader(std::string_view name) const override;
  void DelHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool Written() const override { return status_ != 0 || written_ > 0; }
  int Status() const override { return status_; }
  size_t BytesWritten() const override { return written_; }
  std::optional<Hijacked> Hijack() override;
  void Abort() override;

  // Completes the answer after the handler returned.
  void Finish();
  // The connection ends after this answer ("Connection: close").
  void CloseAfter() { keep_alive_ = false; }

  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_; }
  bool keep_alive() const { return keep_alive_; }

 private:
  static constexpr size_t kMaxBuffered = 256 * 1024;

  bool SendHeaders(std::optional<size_t> content_length);
  bool SendChunk(std::string_view data);

  int fd_;
  bool head_;
  bool keep_alive_;
  std::function<std::string()> take_buffered_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  int status_ = 0;
  size_t written_ = 0;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
};

}  // namespace bk::http
