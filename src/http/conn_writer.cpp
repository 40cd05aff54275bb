/*
 * Writes HTTP/1.1 answers straight to the connection's socket. ConnWriter holds the status,
 * headers and body until Finish sends them once with a Content-Length, or until Flush sends the
 * headers and switches to chunked encoding. Flush is called by the handler, or by Write when the
 * body passes kMaxBuffered. After that, headers_sent_ freezes the header list and status. Hijack
 * hands a duplicate descriptor to another protocol, and from then on every write refuses; failed_
 * marks a lost peer so later writes stop.
 */
#include "http/conn_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>

#include "http/envelope.h"
#include "base/json.h"
#include "base/net/status_text.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace bk::http {
namespace {

// A 204, 304 or 1xx answer has no body, so it gets no Content-Type, no Content-Length and no
// chunks.
bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

}  // namespace

bool SendAll(int fd, std::string_view data) { return SendAll(fd, {data}); }

bool SendAll(int fd, std::initializer_list<std::string_view> pieces) {
  constexpr size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    // More than kMaxPieces non-empty pieces are refused before anything is sent.
    if (count == kMaxPieces) return false;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that would
    // end the process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skips what went out, partly sent pieces included.
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // Example: pieces of 10 and 5 bytes with n = 12 skip the first piece, leaving left = 2, so the
    // second piece resumes 2 bytes in with 3 bytes to go.
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void WriteSimple(int fd, int status, std::string_view message) {
  std::string text = api::ErrorBody(status, message);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(net::StatusText(status)) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  SendAll(fd, out);
}

void ConnWriter::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void ConnWriter::AddHeader(std::string_view name, std::string_view value) {
  if (headers_sent_) return;
  // Header values never carry line breaks into the response.
  std::string v(value);
  for (auto& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  headers_.emplace_back(std::string(name), std::move(v));
}

std::string ConnWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (str::EqualFold(k, name)) return v;
  return {};
}

void ConnWriter::DelHeader(std::string_view name) {
  if (headers_sent_) return;
  std::erase_if(headers_, [&](const auto& kv) { return str::EqualFold(kv.first, name); });
}

void ConnWriter::WriteHeader(int status) {
  // The status is only remembered here; it goes out with the headers at the first Flush or at
  // Finish.
  if (headers_sent_ || hijacked_) return;
  status_ = status;
}

bool ConnWriter::Write(std::string_view data) {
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

bool ConnWriter::Flush() {
  if (hijacked_ || failed_) return false;
  if (!headers_sent_) {
    if (status_ == 0) status_ = 200;
    // Chunked encoding applies only when a body may follow; otherwise SendHeaders sees neither a
    // length nor chunking and drops keep-alive.
    chunked_ = BodyAllowed(status_) && !head_;
    if (!SendHeaders(std::nullopt)) return false;
    std::string pending;
    pending.swap(body_);
    if (!pending.empty()) return SendChunk(pending);
    return true;
  }
  return !failed_;
}

std::optional<Hijacked> ConnWriter::Hijack() {
  if (hijacked_ || headers_sent_) return std::nullopt;
  // The handler gets a duplicate: the server keeps its own descriptor (and
  // the disconnect watch on it) until the handler has returned, so a
  // descriptor number the handler frees cannot be confused with another
  // connection's.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  hijacked_ = true;
  // The bytes already read past this request go along too, because the other protocol's first
  // frames may be among them.
  return Hijacked{fd, take_buffered_ ? take_buffered_() : std::string()};
}

void ConnWriter::Abort() {
  if (hijacked_ || failed_) return;
  // Shutting down both directions ends the connection for the peer at once without closing fd_, so
  // the client sees a cut answer rather than a complete one.
  failed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void ConnWriter::Finish() {
  if (hijacked_ || failed_) return;
  if (!headers_sent_) {
    if (status_ == 0) status_ = 200;
    // A handler that never flushed gets a single Content-Length answer; for HEAD the length is
    // announced but the body is not sent.
    SendHeaders(body_.size());
    if (!head_ && BodyAllowed(status_) && !body_.empty()) {
      if (!SendAll(fd_, body_)) failed_ = true;
    }
    body_.clear();
    return;
  }
  if (chunked_ && !SendAll(fd_, "0\r\n\r\n")) failed_ = true;
}

bool ConnWriter::SendHeaders(std::optional<size_t> content_length) {
  // The headers count as sent even if the send fails, so they are never sent a second time.
  headers_sent_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(net::StatusText(status_)) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : headers_) {
    // Framing headers set by a handler are dropped and rebuilt below from how the body really goes
    // out, so the two cannot disagree.
    if (str::EqualFold(k, "Content-Length") || str::EqualFold(k, "Transfer-Encoding")) continue;
    if (str::EqualFold(k, "Connection")) continue;
    if (str::EqualFold(k, "Content-Type")) has_type = true;
    out += k + ": " + v + "\r\n";
  }
  // A known length of zero gets no default type, while an unknown length (streaming) counts as a
  // possible body.
  if (!has_type && BodyAllowed(status_) && (content_length.value_or(1) > 0)) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  out += "Date: " + timefmt::HTTPDate(std::time(nullptr)) + "\r\n";
  if (content_length) {
    if (BodyAllowed(status_)) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  } else if (chunked_) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // Without a length or chunking, only the closing of the connection can end the body.
  if (!content_length && !chunked_) keep_alive_ = false;
  out += keep_alive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!SendAll(fd_, out)) failed_ = true;
  return !failed_;
}

bool ConnWriter::SendChunk(std::string_view data) {
  // HEAD and bodyless statuses swallow body writes as if sent. An empty chunk is skipped because a
  // zero-size chunk would end the stream.
  if (head_ || !BodyAllowed(status_)) return true;
  if (data.empty()) return true;
  // The chunk's size line, data and end go out in one call without a copy.
  char size[32];
  // The size is written in hex, as chunked encoding requires: 300 bytes give "12c\r\n".
  int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  if (!SendAll(fd_, {std::string_view(size, static_cast<size_t>(len)), data, "\r\n"})) failed_ = true;
  return !failed_;
}

}  // namespace bk::http
