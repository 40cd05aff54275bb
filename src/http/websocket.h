// The server side of WebSocket (RFC 6455) over a hijacked connection:
// the opening handshake with an origin check, and a blocking message
// connection that answers control frames itself. No extensions, no
// compression, no handshake timeout; a subprotocol only when the caller
// names the ones it speaks and the client offers one of them.
//
// Example:
//   auto ws = http::Upgrade(x);          // the refusal is already answered
//   if (!ws) return;
//   (*ws)->SetReadLimit(64 * 1024);
//   while (auto msg = (*ws)->ReadMessage()) (*ws)->WriteMessage(msg->type, msg->data);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/layer.h"
#include "http/origin.h"
#include "http/exchange.h"

namespace bk::http {

// Message types, as numbered by the protocol.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;
inline constexpr int kPingMessage = 9;
inline constexpr int kPongMessage = 10;

// Close status codes sent by the connection itself.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kCloseMessageTooBig = 1009;

struct WebSocketMessage {
  int type = kBinaryMessage;  // kTextMessage or kBinaryMessage
  std::string data;
};

// One WebSocket connection. Owns the socket: the destructor closes it.
//
// Threads: one thread reads (ReadMessage); any number write (WriteMessage is
// serialised inside, one whole frame at a time, and so are the control
// answers that the reader sends); Close may be called from any thread at any
// time, also while others block in a read or a write.
class WebSocketConn {
 public:
  // fd is a connected stream socket; `buffered` holds bytes already read
  // from it that belong to the WebSocket stream.
  WebSocketConn(int fd, std::string buffered);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Largest message accepted, in bytes (kDefaultReadLimit until set). A
  // longer message is answered with a close frame with status 1009 and
  // fails the read.
  void SetReadLimit(size_t limit) { read_limit_ = limit; }
  static constexpr size_t kDefaultReadLimit = 16u << 20;

  // Reads the next text or binary message, reassembling fragments. Pings are
  // answered with a pong, pongs are ignored, and a close frame is answered
  // with a close frame carrying the same status; the read then fails with
  // "websocket: close <code> ...". Protocol violations are answered with a
  // close frame with status 1002. After an error every later read fails too.
  Result<WebSocketMessage> ReadMessage();

  // Sends one message in one frame (kTextMessage, kBinaryMessage, or a
  // control type with at most 125 bytes). After a failed write every later
  // write fails too.
  Status WriteMessage(int type, std::string_view data);

  // Sends a close frame with the status and reason (cut to fit a control
  // frame); later writes fail. The network connection stays open until
  // Close.
  Status SendClose(int code, std::string_view reason);

  // The subprotocol agreed in the handshake; "" when none.
  const std::string& Subprotocol() const { return subprotocol_; }
  void SetSubprotocol(std::string name) { subprotocol_ = std::move(name); }

  // Closes the network connection without a close frame: blocked reads and
  // writes return at once with an error. A second call does nothing.
  void Close();

 private:
  Status ReadFull(char* out, size_t n);
  Status WriteFrame(int opcode, std::string_view payload);
  // Sends a close frame with the status and text, then fails with err.
  Error FailWithClose(int code, std::string_view text, Error err);

  const int fd_;
  std::string rbuf_;  // bytes received but not yet consumed; reader only
  size_t rpos_ = 0;   // reader only
  size_t read_limit_ = kDefaultReadLimit;
  std::optional<Error> read_err_;  // reader only

  std::mutex wmu_;
  std::optional<Error> write_err_;  // guarded by wmu_
  bool close_sent_ = false;         // guarded by wmu_

  std::atomic<bool> closed_{false};
  std::string subprotocol_;  // set before the connection is shared
};

// Decides whether a handshake may proceed.
using OriginCheck = std::function<bool(const Request&)>;

// Whether req asks for a WebSocket: a GET naming "websocket" in Upgrade and
// "upgrade" in Connection (the rest of the handshake is Upgrade's to check).
bool IsHandshake(const Request& req);

// Answers the opening handshake and takes the connection. On refusal the
// answer is written here (400 for a request that is not a WebSocket
// handshake, 405 for a method other than GET, 403 when `check` refuses the
// origin) and the error returned; nothing is written on success but the
// 101 answer.
//
// `subprotocols` are the ones the caller speaks, in its order of
// preference: the first of them that the client offers in
// Sec-WebSocket-Protocol is confirmed in the answer and kept on the
// connection (Subprotocol()); a client that offers none of them gets none.
Result<std::unique_ptr<WebSocketConn>> Upgrade(Exchange& x, const OriginCheck& check = SameOrigin,
                                               const std::vector<std::string>& subprotocols = {});

}  // namespace bk::http
