/*
 * Implements the server side of WebSocket. Upgrade validates the opening request, takes over the
 * connection and writes the 101 answer itself; WebSocketConn then frames messages over the raw
 * socket. Reads go through ReadFull, which serves bytes from rbuf_ first (seeded with bytes the
 * HTTP layer had already read) and then from the socket. ReadMessage parses frame headers, unmasks
 * payloads, reassembles fragments, and answers pings and closes through WriteMessage. Writers
 * share wmu_, so each frame is sent whole, and write_err_ and close_sent_ make every write fail
 * once a write has failed or a close has been sent.
 */
#include "http/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace bk::http {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kRecvChunk = 16 * 1024;

Error IOError(const char* op, int err) {
  return Error(std::string(op) + ": " + ErrnoText(err));
}

// True when one of the comma-separated tokens of the named headers equals
// token, ignoring ASCII case.
bool HeaderHasToken(const Request& req, std::string_view name, std::string_view token) {
  // A header may repeat and each copy may list several tokens, so every matching header is
  // searched. Example: "keep-alive, Upgrade" satisfies a check for "upgrade".
  for (const auto& [k, v] : req.headers) {
    if (!str::EqualFold(k, name)) continue;
    for (const auto& part : str::Split(v, ",")) {
      if (str::EqualFold(str::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A key is the standard base64 form of 16 bytes: 22 characters and "==".
bool ValidChallengeKey(std::string_view key) {
  // 16 bytes take 22 base64 characters plus two padding signs, 24 in all. The padding positions
  // are checked exactly; the other characters are checked only against the alphabet.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i)
    if (!IsBase64Char(key[i])) return false;
  return true;
}

// The accept value is the base64 of the SHA-1 of the client's key followed by kAcceptGUID. The
// 20-byte digest encodes to 28 characters plus a NUL, which fits the 64-byte buffer; n does not
// count the NUL.
std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The host (with its port) of a URL, as a URL parser sees it; nothing when
// the text is not a URL. "http://Example.com:8192/x" gives
// "Example.com:8192"; "null" and "example.com" give "".

// The refusal answer of the handshake: the status text as plain text.
void Refuse(Exchange& x, int status) {
  // A status not in the table is answered with the text "Error". The version header is sent on
  // every refusal, not only on version mismatches.
  static const std::pair<int, const char*> kTexts[] = {
      {400, "Bad Request"}, {403, "Forbidden"}, {405, "Method Not Allowed"}, {500, "Internal Server Error"}};
  const char* text = "Error";
  for (const auto& [code, t] : kTexts)
    if (code == status) text = t;
  x.res.SetHeader("Sec-Websocket-Version", "13");
  x.res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  x.res.SetHeader("X-Content-Type-Options", "nosniff");
  x.res.WriteHeader(status);
  x.res.Write(std::string(text) + "\n");
}

// sendmsg may send only part of the vector. The loop skips entries sent in full, moves into the
// first partly sent one, and sends the rest; this changes the caller's iov array. Example: a
// 4-byte head and 100 data bytes with 50 sent leaves the second entry starting 46 bytes in with 54
// left. MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE.
bool SendAllIov(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Names the standard codes; they appear only in the error text of a received close, and other
// codes get no name.
std::string CloseText(int code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    default: return "";
  }
}

// Close codes a peer may send.
bool ValidReceivedCloseCode(int code) {
  // Accepts 3000-4999 and the listed 1000s. Every other code, including 1004-1006, 1015 and
  // anything below 1000, fails as a protocol error.
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}


}  // namespace

// ------------------------------------------------------------- connection

WebSocketConn::WebSocketConn(int fd, std::string buffered) : fd_(fd), rbuf_(std::move(buffered)) {}

// Shuts both directions down, at most once, before the descriptor number is released.
WebSocketConn::~WebSocketConn() {
  Close();
  ::close(fd_);
}

void WebSocketConn::Close() {
  // exchange lets only the first caller proceed. shutdown rather than close wakes threads blocked
  // in recv or sendmsg on this fd without freeing the descriptor number while they still use it.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Fills exactly n bytes, buffered bytes first. Reads of 16 KiB or more go straight into out and
// skip a copy. Smaller reads refill rbuf_ with one recv, so several small header reads cost one
// system call. A refill that hits EOF before any byte of this call reports "EOF"; otherwise the
// error is "unexpected EOF".
Status WebSocketConn::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (rpos_ < rbuf_.size()) {
      size_t take = std::min(n - got, rbuf_.size() - rpos_);
      std::memcpy(out + got, rbuf_.data() + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    if (n - got >= kRecvChunk) {
      // A large payload goes straight into its place.
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(IOError("read", errno));
      }
      if (r == 0) return Fail(Error("unexpected EOF"));
      got += static_cast<size_t>(r);
      continue;
    }
    rbuf_.resize(kRecvChunk);
    rpos_ = 0;
    ssize_t r = ::recv(fd_, rbuf_.data(), kRecvChunk, 0);
    if (r < 0) {
      // Empties rbuf_ so its size agrees with rpos_ 0 and the resized bytes are never served.
      rbuf_.clear();
      if (errno == EINTR) continue;
      return Fail(IOError("read", errno));
    }
    rbuf_.resize(static_cast<size_t>(r));
    if (r == 0) return Fail(Error(got == 0 ? "EOF" : "unexpected EOF"));
  }
  // Resets the buffer once it is fully consumed, so consumed bytes are not kept.
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  return {};
}

// Puts the status big-endian in the first two bytes and cuts the reason to 123 bytes, so the
// payload fits the 125-byte control limit. Example: 1002 gives the bytes 0x03 0xEA.
Status WebSocketConn::SendClose(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return WriteMessage(kCloseMessage, payload);
}

// The close frame is best effort: its result is ignored, so a broken writer cannot hide err.
// Storing err makes every later ReadMessage fail with it.
Error WebSocketConn::FailWithClose(int code, std::string_view text, Error err) {
  (void)SendClose(code, text);
  read_err_ = err;
  return err;
}

// Loops frame by frame. Control frames may arrive between fragments and are handled without
// touching msg, which only data frames append to. in_message is set by the first data frame of a
// message.
Result<WebSocketMessage> WebSocketConn::ReadMessage() {
  if (read_err_) return Fail(*read_err_);
  WebSocketMessage msg;
  bool in_message = false;
  for (;;) {
    unsigned char head[2];
    if (auto st = ReadFull(reinterpret_cast<char*>(head), 2); !st) {
      read_err_ = st.error();
      return Fail(st.error());
    }
    // Byte 0 holds FIN, three reserved bits and the opcode. Byte 1 holds the mask bit and a 7-bit
    // length, where 126 and 127 announce a 16-bit or 64-bit big-endian length that follows.
    bool fin = head[0] & 0x80;
    int rsv = head[0] & 0x70;
    int opcode = head[0] & 0x0f;
    bool masked = head[1] & 0x80;
    uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (auto st = ReadFull(reinterpret_cast<char*>(ext), n); !st) {
        read_err_ = st.error();
        return Fail(st.error());
      }
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
      if (n == 8 && (len >> 63)) {
        return Fail(FailWithClose(kCloseProtocolError, "invalid payload length",
                                  Error("websocket: invalid payload length")));
      }
    }

    auto protocol = [&](const char* what) {
      return Fail(FailWithClose(kCloseProtocolError, what, Error(std::string("websocket: ") + what)));
    };
    if (rsv != 0) return protocol("unexpected reserved bits");
    if (!masked) return protocol("incorrect mask flag");
    bool control = opcode >= 8;
    // A continuation needs an open message, and a new text or binary frame must not start inside
    // one. Control frames must be whole and at most 125 bytes; any other opcode is refused.
    switch (opcode) {
      case 0:
        if (!in_message) return protocol("unexpected continuation frame");
        break;
      case kTextMessage:
      case kBinaryMessage:
        if (in_message) return protocol("data frame inside a fragmented message");
        break;
      case kCloseMessage:
      case kPingMessage:
      case kPongMessage:
        if (!fin) return protocol("fragmented control frame");
        if (len > kMaxControlPayload) return protocol("control frame too long");
        break;
      default:
        return protocol("unknown opcode");
    }
    // The limit counts the whole reassembled message and is checked before the payload is read, so
    // an oversized frame is never buffered. Example: with a 64 KiB limit and 60 KiB already held,
    // a 5 KiB fragment fails.
    if (!control && msg.data.size() + len > read_limit_) {
      return Fail(FailWithClose(kCloseMessageTooBig, "", Error("websocket: read limit exceeded")));
    }

    // Masking was required above, so a 4-byte key always follows the length.
    unsigned char key[4];
    if (auto st = ReadFull(reinterpret_cast<char*>(key), 4); !st) {
      read_err_ = st.error();
      return Fail(st.error());
    }
    std::string control_payload;
    // Control payloads go to their own string so a ping between fragments does not mix into
    // msg.data. Data payloads are appended in place after the bytes already held.
    std::string& dst = control ? control_payload : msg.data;
    size_t start = dst.size();
    dst.resize(start + len);
    if (auto st = ReadFull(dst.data() + start, len); !st) {
      read_err_ = st.error();
      return Fail(st.error());
    }
    // Unmasks byte i with key[i mod 4], counting from the start of this frame.
    for (size_t i = 0; i < len; ++i) dst[start + i] ^= static_cast<char>(key[i & 3]);

    // The pong echoes the ping's payload. A failed pong is ignored here; write_err_ then fails the
    // next write.
    if (opcode == kPingMessage) {
      (void)WriteMessage(kPongMessage, control_payload);
      continue;
    }
    if (opcode == kPongMessage) continue;
    if (opcode == kCloseMessage) {
      int code = 1005;
      std::string text;
      // A close payload is either empty or at least two bytes long, because one byte cannot hold a
      // status. With no status the code stays 1005, which is only reported and never sent.
      if (control_payload.size() == 1) return protocol("invalid close frame");
      if (control_payload.size() >= 2) {
        code = (static_cast<unsigned char>(control_payload[0]) << 8) |
               static_cast<unsigned char>(control_payload[1]);
        text = control_payload.substr(2);
        if (!ValidReceivedCloseCode(code)) return protocol("invalid close code");
        if (!str::ValidUTF8(text)) return protocol("invalid utf8 payload in close frame");
      }
      // The answer repeats the peer's status; an empty close gets an empty one.
      std::string answer;
      if (code != 1005) {
        answer.push_back(static_cast<char>(code >> 8));
        answer.push_back(static_cast<char>(code & 0xff));
      }
      (void)WriteMessage(kCloseMessage, answer);
      // Example: a peer's 1001 with "bye" gives "websocket: close 1001 (going away): bye".
      std::string what = "websocket: close " + std::to_string(code);
      if (std::string t = CloseText(code); !t.empty()) what += " " + t;
      if (!text.empty()) what += ": " + text;
      read_err_ = Error(what);
      return Fail(*read_err_);
    }

    // Only a message's first frame sets its type; continuations (opcode 0) keep it.
    if (opcode != 0) {
      msg.type = opcode;
      in_message = true;
    }
    // Text is checked for UTF-8 only once the message is whole, because a fragment may end inside
    // a character.
    if (!fin) continue;
    if (msg.type == kTextMessage && !str::ValidUTF8(msg.data)) {
      return Fail(FailWithClose(kCloseInvalidPayload, "invalid UTF-8 in text message",
                                Error("websocket: invalid UTF-8 in text message")));
    }
    return msg;
  }
}

// Type and size are checked before the lock is taken. After it, an earlier write error wins over a
// sent close, which wins over Close. Once a close frame is sent, even another close fails.
Status WebSocketConn::WriteMessage(int type, std::string_view data) {
  bool control = type >= 8;
  if (control && data.size() > kMaxControlPayload) return Fail("websocket: invalid control frame");
  if (type != kTextMessage && type != kBinaryMessage && type != kCloseMessage &&
      type != kPingMessage && type != kPongMessage) {
    return Fail("websocket: bad write message type");
  }
  // Held through the whole send, so frames from concurrent writers never interleave on the socket.
  std::lock_guard lock(wmu_);
  if (write_err_) return Fail(*write_err_);
  if (close_sent_) return Fail("websocket: close sent");
  if (closed_) return Fail("use of closed network connection");

  unsigned char head[10];
  size_t hn = 2;
  // Server frames are unmasked and always sent as a single final frame. The length takes the
  // shortest form: under 126 in byte 1, up to 65535 in two more bytes, otherwise eight. Example:
  // 300 bytes give 126, 0x01, 0x2C.
  head[0] = static_cast<unsigned char>(0x80 | type);
  if (data.size() < 126) {
    head[1] = static_cast<unsigned char>(data.size());
  } else if (data.size() <= 0xffff) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(data.size() >> 8);
    head[3] = static_cast<unsigned char>(data.size());
    hn = 4;
  } else {
    head[1] = 127;
    uint64_t n = data.size();
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    hn = 10;
  }
  iovec iov[2];
  iov[0].iov_base = head;
  iov[0].iov_len = hn;
  iov[1].iov_base = const_cast<char*>(data.data());
  iov[1].iov_len = data.size();
  // An empty payload sends only the header entry.
  if (!SendAllIov(fd_, iov, data.empty() ? 1 : 2)) {
    write_err_ = IOError("write", errno);
    return Fail(*write_err_);
  }
  if (type == kCloseMessage) close_sent_ = true;
  return {};
}

// --------------------------------------------------------------- handshake


bool IsHandshake(const Request& req) {
  // A cheap test for routing; unlike Upgrade it checks neither the version, the key nor the
  // origin.
  return req.method == "GET" && HeaderHasToken(req, "Connection", "upgrade") && HeaderHasToken(req, "Upgrade", "websocket");
}

namespace {

// The first of `ours` that the client offers in Sec-WebSocket-Protocol
// (exact tokens, as the protocol names are case-sensitive); "" when none.
std::string ChooseSubprotocol(const Request& req, const std::vector<std::string>& ours) {
  // The server's order decides. Example: with ours {"b", "a"} and the offer "a, b", the answer is
  // "b".
  if (ours.empty()) return "";
  std::vector<std::string> offered;
  for (const auto& [k, v] : req.headers) {
    if (!str::EqualFold(k, "Sec-WebSocket-Protocol")) continue;
    for (const auto& part : str::Split(v, ",")) offered.push_back(str::TrimSpace(part));
  }
  for (const auto& name : ours) {
    for (const auto& o : offered)
      if (o == name) return name;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> Upgrade(Exchange& x, const OriginCheck& check,
                                               const std::vector<std::string>& subprotocols) {
  const Request& req = x.req;
  // Every refusal is written through the exchange before the connection is taken over, so the
  // client gets an ordinary HTTP reply.
  auto refuse = [&](int status, const char* why) {
    Refuse(x, status);
    return Fail(Error(std::string("websocket: ") + why));
  };
  // The checks run in a fixed order, so a request that fails several gets the first one's status.
  // Example: a POST without the Connection token gets 400, not 405.
  if (!HeaderHasToken(req, "Connection", "upgrade")) {
    return refuse(400, "the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(req, "Upgrade", "websocket")) {
    return refuse(400, "the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") {
    return refuse(405, "the client is not using the websocket protocol: request method is not GET");
  }
  if (!HeaderHasToken(req, "Sec-Websocket-Version", "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!(check ? check(req) : SameOrigin(req))) {
    return refuse(403, "request origin not allowed");
  }
  std::string key = str::TrimSpace(req.Header("Sec-Websocket-Key"));
  if (!ValidChallengeKey(key)) {
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }

  // The access log shows the switch of protocols.
  x.res.WriteHeader(101);
  // After Hijack the raw socket and the bytes already read on it belong to the new connection, and
  // the 101 answer is sent by hand on that socket.
  auto taken = x.res.Hijack();
  if (!taken) return refuse(500, "the connection cannot be taken over");

  // The connection owns the socket before the answer is sent, so a failed send below closes it
  // when conn is destroyed on return.
  auto conn = std::make_unique<WebSocketConn>(taken->fd, std::move(taken->buffered));
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n";
  // The subprotocol is stored before the connection is returned, so it is in place before any
  // other thread can see it.
  if (std::string chosen = ChooseSubprotocol(req, subprotocols); !chosen.empty()) {
    answer += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
    conn->SetSubprotocol(std::move(chosen));
  }
  answer += "\r\n";
  iovec iov{answer.data(), answer.size()};
  if (!SendAllIov(taken->fd, &iov, 1)) return Fail(IOError("write", errno));
  return conn;
}

}  // namespace bk::http
