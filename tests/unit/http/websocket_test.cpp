/*
 * Checks the server side of WebSocket over Unix socket pairs, with the test acting as the browser.
 * It builds masked client frames and parses the server's unmasked frames by hand. The
 * WebSocketConn tests cover message reading and reassembly, ping and close answers, the read
 * limit, protocol errors and concurrent writes. The handshake tests run Upgrade on a FakeWriter,
 * which records refusals and hands over its socket when hijacked, and then exchange one frame on
 * that socket. The WebSocket origin rule is also checked on its own table.
 */
#include "http/websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace bk::http {
namespace {

// A response writer that records what the handshake writes and hands over
// one end of a socket pair when hijacked.
class FakeWriter : public bk::testing::Recorder {
 public:
  // buffered stands for bytes already read past the request head, handed over with the descriptor.
  explicit FakeWriter(int fd, std::string buffered = "") : fd_(fd), buffered_(std::move(buffered)) {}
  // The first call yields the socket and the buffered bytes, and later calls yield nothing.
  // hijacked shows whether an upgrade took the socket.
  std::optional<Hijacked> Hijack() override {
    if (hijacked) return std::nullopt;
    hijacked = true;
    return Hijacked{fd_, buffered_};
  }
  bool hijacked = false;

 private:
  int fd_;
  std::string buffered_;
};

// A client-side frame: masked, as a browser sends it.
std::string ClientFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true) {
  std::string f;
  // First byte: the FIN bit plus the opcode. Passing fin=false builds a fragment.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  unsigned char m = mask ? 0x80 : 0;
  // Payload length uses 7 bits up to 125, the marker 126 plus a 16-bit big-endian length up to
  // 65535, and otherwise 127 plus 64 bits. For 70000 bytes the 64-bit form is used.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(uint64_t(payload.size()) >> (8 * i)));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // Masking XORs each payload byte with key byte i mod 4, since i & 3 is i mod 4. mask=false
    // produces the unmasked client frame that the protocol forbids.
    f.push_back(mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return f;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. Partial sends
    // are resumed until everything is written.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// false if the peer closes or an error occurs before all n bytes have arrived.
bool ReadFull(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Frame {
  bool fin = false;
  int opcode = -1;
  std::string payload;
};

// Reads one server frame; opcode -1 when the connection ended.
Frame ReadServerFrame(int fd) {
  // fin and opcode are filled in only after the whole payload is read, so any short read leaves
  // the -1 marker.
  Frame f;
  unsigned char h[2];
  if (!ReadFull(fd, reinterpret_cast<char*>(h), 2)) return f;
  // Checks the mask bit of every server frame.
  EXPECT_EQ(h[1] & 0x80, 0) << "server frames are not masked";
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!ReadFull(fd, reinterpret_cast<char*>(ext), n)) return f;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  f.payload.resize(len);
  if (!ReadFull(fd, f.payload.data(), len)) return f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0f;
  return f;
}

// True when the peer closed the connection (no more bytes).
bool PeerClosed(int fd) {
  // Waits up to 5 s. Only an orderly EOF (a zero-byte recv) counts, so a timeout or a pending
  // frame both give false.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class WebSocketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    server_fd_ = sv[1];
  }
  void TearDown() override {
    // Resets the connection under test before closing the client end.
    conn_.reset();
    ::close(client_);
  }
  WebSocketConn& Conn(std::string buffered = "") {
    // Replaces any earlier connection on server_fd_. buffered is treated as if it had arrived
    // before the socket's own bytes.
    conn_ = std::make_unique<WebSocketConn>(server_fd_, std::move(buffered));
    return *conn_;
  }

  int client_ = -1;
  int server_fd_ = -1;
  std::unique_ptr<WebSocketConn> conn_;
};

TEST_F(WebSocketConnTest, ReadsTextAndBinaryMessagesIncludingBufferedBytes) {
  // The first message comes only from the buffered bytes, the next two from the socket, and an
  // empty text frame yields an empty message.
  auto& ws = Conn(ClientFrame(kTextMessage, "ls -l\n"));
  SendAll(client_, ClientFrame(kBinaryMessage, std::string("\x00\x01\xff", 3)) +
                       ClientFrame(kTextMessage, ""));
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->type, kTextMessage);
  EXPECT_EQ(m->data, "ls -l\n");
  m = ws.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kBinaryMessage);
  EXPECT_EQ(m->data, std::string("\x00\x01\xff", 3));
  m = ws.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kTextMessage);
  EXPECT_EQ(m->data, "");
}

TEST_F(WebSocketConnTest, ReassemblesFragmentsAndAnswersPingsOnTheWay) {
  auto& ws = Conn();
  // A binary message in three fragments: "hel", "lo ", then 70000 bytes, with a ping and a pong in
  // between. The ping must be answered with a pong carrying the same payload. The pong is dropped,
  // and neither appears in the message.
  SendAll(client_, ClientFrame(kBinaryMessage, "hel", false) + ClientFrame(kPingMessage, "p1") +
                       ClientFrame(0, "lo ", false) + ClientFrame(kPongMessage, "ignored") +
                       ClientFrame(0, std::string(70000, 'w'), true));
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->type, kBinaryMessage);
  EXPECT_EQ(m->data, "hello " + std::string(70000, 'w'));
  // The pong is read only after ReadMessage returns, so the server must have sent it while reading
  // the fragments.
  Frame pong = ReadServerFrame(client_);
  EXPECT_EQ(pong.opcode, kPongMessage);
  EXPECT_TRUE(pong.fin);
  EXPECT_EQ(pong.payload, "p1");
}

TEST_F(WebSocketConnTest, ReadLimit) {
  auto& ws = Conn();
  // A message of exactly the limit is accepted.
  ws.SetReadLimit(65536);
  SendAll(client_, ClientFrame(kBinaryMessage, std::string(65536, 'a')));
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 65536u);

  // The limit counts the whole message, across fragments.
  SendAll(client_, ClientFrame(kTextMessage, std::string(40000, 'a'), false) +
                       ClientFrame(0, std::string(25537, 'b')));
  m = ws.ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "websocket: read limit exceeded");
  Frame close = ReadServerFrame(client_);
  EXPECT_EQ(close.opcode, kCloseMessage);
  EXPECT_EQ(close.payload, std::string("\x03\xf1", 2));  // 1009
  EXPECT_FALSE(ws.ReadMessage());                        // stays failed
}

TEST_F(WebSocketConnTest, CloseFramesAreAnswered) {
  struct Case {
    std::string payload;
    std::string answer;
    std::string error;
  } cases[] = {
      {std::string("\x03\xe8", 2) + "bye", std::string("\x03\xe8", 2), "websocket: close 1000 (normal): bye"},
      {std::string("\x03\xe9", 2), std::string("\x03\xe9", 2), "websocket: close 1001 (going away)"},
      {"", "", "websocket: close 1005 (no status)"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WebSocketConn ws(sv[1], "");
    SendAll(sv[0], ClientFrame(kCloseMessage, c.payload));
    auto m = ws.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.error);
    Frame answer = ReadServerFrame(sv[0]);
    EXPECT_EQ(answer.opcode, kCloseMessage);
    EXPECT_EQ(answer.payload, c.answer);
    // After a close frame no data message goes out.
    EXPECT_FALSE(ws.WriteMessage(kTextMessage, "late"));
    ::close(sv[0]);
  }
}

TEST_F(WebSocketConnTest, ProtocolErrorsAreRefusedWithStatus1002) {
  // Every case must end with a close frame whose status bytes read 1002, as the test name says.
  std::string cases[] = {
      ClientFrame(kTextMessage, "x", true, /*mask=*/false),
      ClientFrame(0, "x"),                                 // continuation without a message
      ClientFrame(3, "x"),                                 // reserved opcode
      ClientFrame(kPingMessage, "x", /*fin=*/false),       // fragmented control frame
      ClientFrame(kPingMessage, std::string(126, 'x')),    // control frame too long
      ClientFrame(kTextMessage, "a", false) + ClientFrame(kTextMessage, "b"),
      std::string("\xc1\x80\0\0\0\0", 6),                  // RSV1 set
      ClientFrame(kCloseMessage, std::string("\x03\xed", 2)),  // 1005 may not be sent
  };
  for (const auto& frames : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    WebSocketConn ws(sv[1], "");
    SendAll(sv[0], frames);
    auto m = ws.ReadMessage();
    EXPECT_FALSE(m);
    Frame answer = ReadServerFrame(sv[0]);
    EXPECT_EQ(answer.opcode, kCloseMessage);
    EXPECT_EQ(answer.payload.substr(0, 2), std::string("\x03\xea", 2));
    ::close(sv[0]);
  }
}

TEST_F(WebSocketConnTest, WritesOneUnmaskedFramePerMessage) {
  auto& ws = Conn();
  // The sizes sit on both sides of the length-form boundaries, 125/126 and 65535/65536. Odd sizes
  // go as text and even ones as binary.
  size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 200000};
  // Writes happen on another thread because the larger frames exceed the socket buffer and would
  // block until this thread reads them.
  std::thread writer([&] {
    for (size_t n : sizes) {
      EXPECT_TRUE(ws.WriteMessage(n % 2 ? kTextMessage : kBinaryMessage, std::string(n, 'z')));
    }
  });
  for (size_t n : sizes) {
    Frame f = ReadServerFrame(client_);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, n % 2 ? kTextMessage : kBinaryMessage);
    EXPECT_EQ(f.payload, std::string(n, 'z'));
  }
  writer.join();
}

TEST_F(WebSocketConnTest, ConcurrentWritersNeverInterleaveFrames) {
  auto& ws = Conn();
  // 4 writers each send 50 frames of 30000 bytes. A frame made of a single letter proves that no
  // two writers' bytes mixed.
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // 'a' + w gives each writer its own letter.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ws.WriteMessage(kBinaryMessage, std::string(30000, 'a' + w)));
    });
  }
  for (int i = 0; i < kWriters * kEach; ++i) {
    Frame f = ReadServerFrame(client_);
    ASSERT_EQ(f.payload.size(), 30000u);
    EXPECT_EQ(f.payload, std::string(30000, f.payload[0]));
  }
  for (auto& t : writers) t.join();
}

TEST_F(WebSocketConnTest, CloseEndsBlockedReadsAndSendsNoCloseFrame) {
  auto& ws = Conn();
  std::thread reader([&] {
    auto m = ws.ReadMessage();
    EXPECT_FALSE(m);
  });
  // Let the reader block, then close from this thread (twice is harmless).
  ::usleep(20000);
  ws.Close();
  ws.Close();
  reader.join();
  // A close frame would be readable data and make PeerClosed false, so true shows that Close sent
  // only EOF.
  EXPECT_TRUE(PeerClosed(client_));
  EXPECT_FALSE(ws.WriteMessage(kBinaryMessage, "x"));
}

TEST(WebSocketOrigin, SameOrigin) {
  struct Case {
    // With no Origin header the request passes. The host comparison ignores case. No tls is set
    // here, so https, another scheme, a trailing space, or anything beyond host and port fails.
    std::optional<std::string> origin;
    std::string host;
    bool ok;
  } cases[] = {
      {std::nullopt, "router:8192", true},
      {"http://router:8192", "router:8192", true},
      {"http://ROUTER:8192", "router:8192", true},
      {"https://router:8192", "router:8192", false},  // another scheme
      {"http://router:8192.evil.com", "router:8192", false},
      {"http://router:8192x", "router:8192", false},
      {"ftp://router:8192", "router:8192", false},
      {"http://user@router:8192/path?q#f", "router:8192", false},
      {"http://router", "router", true},
      {"http://router:80", "router", true},
      {"http://router", "router:8192", false},
      {"http://evil.example", "router:8192", false},
      {"null", "router:8192", false},
      {"", "router:8192", false},
      {"router:8192", "router:8192", false},
      {"http://router:8192 ", "router:8192", false},
      {"http://[::1]:8192", "[::1]:8192", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers.emplace_back("Host", c.host);
    if (c.origin) req.headers.emplace_back("Origin", *c.origin);
    EXPECT_EQ(SameOrigin(req), c.ok) << c.origin.value_or("<none>");
  }
}

TEST(WebSocketUpgrade, HandshakeTable) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Connection lists Upgrade among other tokens, which must be enough.
  const Headers good = {{"Host", "h:1"},
                        {"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // without drops the header of exactly that name. with replaces it with the given value.
  auto without = [&](std::string name) {
    Headers h;
    for (const auto& kv : good)
      if (kv.first != name) h.push_back(kv);
    return h;
  };
  auto with = [&](std::string name, std::string value) {
    Headers h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;  // 0: upgraded
  } cases[] = {
      {"plain GET", "GET", {{"Host", "h:1"}}, 400},
      {"no Connection upgrade", "GET", with("Connection", "keep-alive"), 400},
      {"no Upgrade", "GET", without("Upgrade"), 400},
      {"POST", "POST", good, 405},
      {"old version", "GET", with("Sec-WebSocket-Version", "8"), 400},
      {"foreign origin", "GET", with("Origin", "http://evil"), 403},
      {"bad key", "GET", with("Sec-WebSocket-Key", "short"), 400},
      {"no key", "GET", without("Sec-WebSocket-Key"), 400},
      {"good", "GET", good, 0},
      {"same origin", "GET", with("Origin", "http://H:1"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Request req;
    req.method = c.method;
    req.headers = c.headers;
    FakeWriter w(sv[1]);
    Exchange x(req, w);
    auto ws = Upgrade(x);
    if (c.status != 0) {
      EXPECT_FALSE(ws);
      EXPECT_EQ(w.status, c.status);
      EXPECT_FALSE(w.hijacked);
      // Even a refusal must carry a version 13 header and must leave the socket in place.
      EXPECT_EQ(w.GetHeader("Sec-Websocket-Version"), "13");
      ::close(sv[1]);
    } else {
      ASSERT_TRUE(ws) << ws.error().message;
      EXPECT_TRUE(w.hijacked);
      // The 101 answer goes straight to the hijacked socket, not through the recorder. The accept
      // value is derived from the request's key by the standard handshake rule.
      std::string want =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
      std::string got(want.size(), '\0');
      ASSERT_TRUE(ReadFull(sv[0], got.data(), got.size()));
      EXPECT_EQ(got, want);
      // The connection speaks frames from here on.
      SendAll(sv[0], ClientFrame(kTextMessage, "hi"));
      auto m = (*ws)->ReadMessage();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "hi");
    }
    ::close(sv[0]);
  }
}

}  // namespace
}  // namespace bk::http
