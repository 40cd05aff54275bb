// The Engine client against a scripted Engine on a Unix socket.
#include "services/docker/engine_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json/object.hpp>

#include "support/blocked.h"
#include "support/fake_engine.h"

namespace bk::docker {
namespace {

using bk::testing::FakeEngine;
using bk::testing::FakeRequest;
using bk::testing::EngineEnv;
using bk::testing::WaitUntilBlocked;
using namespace std::chrono_literals;

// Reads and discards the peer's bytes one at a time until the client closes its end or recv fails,
// so the fake keeps a connection open without ever answering on it.
void HoldOpen(int fd) {
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Expects the client to call with the lower of the server's version and 1.41, to use 1.24 when the
// ping carries no version, and to use the pinned version when one is set. For example, a server
// offering 1.43 with nothing pinned gives /v1.41/info, but with "1.39" pinned gives /v1.39/info.
TEST(EngineClientTest, NegotiatesTheLowerVersion) {
  struct Case {
    std::string server;  // "" sends no API-Version header
    // Passed to EngineEnv; nullptr leaves the version unpinned.
    const char* pinned;
    std::string want;
  };
  std::vector<Case> cases = {
      {"1.40", nullptr, "/v1.40/info"},
      {"1.43", nullptr, "/v1.41/info"},
      {"", nullptr, "/v1.24/info"},
      {"1.43", "1.39", "/v1.39/info"},
  };
  for (const auto& c : cases) {
    // Captures c by reference, which is valid because the engine lives only inside this iteration.
    // Every request other than the ping gets an empty JSON object.
    FakeEngine engine([&](const FakeRequest& r, int fd) {
      if (r.target == "/_ping") {
        if (c.server.empty()) FakeEngine::Write(fd, FakeEngine::Answer(200, "OK", "", "text/plain"));
        else FakeEngine::Write(fd, FakeEngine::Pong(c.server));
        return;
      }
      FakeEngine::Write(fd, FakeEngine::Answer(200, "{}"));
    });
    // Points Connect at this fake for the rest of the iteration; env and engine both end with the
    // loop body.
    EngineEnv env(engine.Host(), c.pinned);
    auto client = Connect(Context::Background());
    ASSERT_TRUE(client) << client.error().message;
    auto doc = (*client)->DoJSON(Context::Background(), "GET", "/info");
    ASSERT_TRUE(doc) << doc.error().message;
    auto reqs = engine.Requests();
    // Two requests: the ping made by Connect at index 0, then the call.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, c.want);
    // Ping and call share one kept-alive connection.
    EXPECT_EQ(engine.Connections(), 1);
    // A sibling speaks the same version without a ping, on the kept
    // connection the pool hands it (connections are shared by address).
    auto sibling = (*client)->Sibling();
    // The count rises to three, not four, which shows the sibling sent no ping of its own.
    ASSERT_TRUE(sibling->DoJSON(Context::Background(), "GET", "/info"));
    reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, c.want);
    EXPECT_EQ(engine.Connections(), 1);
  }
}

// A POST without a body must still send Content-Length: 0, and both calls must share the ping's
// connection.
TEST(EngineClientTest, KeepsOneConnectionAcrossCalls) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    // A raw 204 with no headers and no body. The GET that follows on the same connection can only
    // succeed if the client reads no body for this answer.
    if (r.method == "POST") return FakeEngine::Write(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    FakeEngine::Write(fd, FakeEngine::Answer(200, "[]"));
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Do(Context::Background(), "POST", "/containers/a/start"));
  ASSERT_TRUE((*client)->DoJSON(Context::Background(), "GET", "/containers/json"));
  EXPECT_EQ(engine.Requests().size(), 3u);
  EXPECT_EQ(engine.Connections(), 1);
  // Index 1 is the POST, because index 0 is the ping.
  EXPECT_NE(engine.Requests()[1].head.find("Content-Length: 0"), std::string::npos);
}

// The query value "a b&c" must arrive as a+b%26c, with the space as '+' and '&' as %26. The body
// must be sent as compact JSON with a JSON content type.
TEST(EngineClientTest, SendsQueryAndJSONBody) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    FakeEngine::Write(fd, FakeEngine::Answer(201, R"({"Id":"abc"})"));
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  // The space in "busy box" stays as is in the body; only the query is escaped.
  boost::json::value body = boost::json::object{{"Image", "busy box"}};
  auto doc = (*client)->DoJSON(Context::Background(), "POST", "/containers/create", {{"name", "a b&c"}}, &body);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->at("Id").as_string(), "abc");
  auto r = engine.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1.41/containers/create?name=a+b%26c");
  EXPECT_EQ(r.body, R"({"Image":"busy box"})");
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
}

TEST(EngineClientTest, EngineErrorTexts) {
  struct Case {
    std::string answer;
    std::string want;
  };
  std::string url_host = "";  // filled below
  // A JSON message is trimmed ("  conflict here \n" becomes "conflict here"). A text body is used
  // without its line feed. An unparsable JSON body reports a JSON error. An empty body falls back
  // to the status text plus the request URL. A 301 is reported as an error, not followed.
  std::vector<Case> cases = {
      {FakeEngine::Answer(404, R"({"message":"No such container: nope"})"),
       "Error response from daemon: No such container: nope"},
      {FakeEngine::Answer(409, "{\"message\":\"  conflict here \\n\"}"), "Error response from daemon: conflict here"},
      {FakeEngine::Answer(500, "plain failure\n", "", "text/plain"), "Error response from daemon: plain failure"},
      {FakeEngine::Answer(400, "not json", "", "application/json"), "Error reading JSON: invalid JSON"},
      {FakeEngine::Answer(404, "", "", ""), "request returned Not Found for API route and version http://"},
      {FakeEngine::Answer(301, "", "Location: /elsewhere\r\n", ""),
       "request returned Moved Permanently for API route and version http://"},
  };
  for (const auto& c : cases) {
    FakeEngine engine([&](const FakeRequest& r, int fd) {
      if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
      FakeEngine::Write(fd, c.answer);
    });
    EngineEnv env(engine.Host());
    auto client = Connect(Context::Background());
    ASSERT_TRUE(client);
    auto r = (*client)->Do(Context::Background(), "GET", "/containers/nope/json");
    ASSERT_FALSE(r);
    // Only the prefix is checked here, because the URL ends with this fake's socket path; the full
    // text is checked below.
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
  // The route of an empty error answer names the request URL.
  FakeEngine engine([&](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    FakeEngine::Write(fd, FakeEngine::Answer(404, "", "", ""));
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  auto r = (*client)->Do(Context::Background(), "GET", "/x");
  ASSERT_FALSE(r);
  std::string escaped;
  // Builds the expected host part: the socket path with each '/' as %2F, so "/tmp/a.sock" becomes
  // "%2Ftmp%2Fa.sock".
  for (char ch : engine.Path()) escaped += ch == '/' ? std::string("%2F") : std::string(1, ch);
  EXPECT_EQ(r.error().message, "request returned Not Found for API route and version http://" + escaped +
                                   "/v1.41/x, check if the server supports the requested API version");
}

// Both answers must fail DoJSON. The second declares 70,000,000 bytes, more than 64 MiB
// (67,108,864), and then sends one byte and holds the connection open. The call can return only if
// the client rejects the declared length instead of reading up to it.
TEST(EngineClientTest, AnswersThatAreNotJSONOrTooLargeAreErrors) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    // The fake sees the versioned target, so the prefix is part of the match.
    if (r.target == "/v1.41/text") return FakeEngine::Write(fd, FakeEngine::Answer(200, "<html>", "", "text/html"));
    // Claims more than 64 MiB.
    FakeEngine::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000000\r\n\r\n[");
    HoldOpen(fd);
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  auto text = (*client)->DoJSON(Context::Background(), "GET", "/text");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.starts_with("cannot read the Docker Engine's answer: invalid JSON"))
      << text.error().message;
  auto big = (*client)->DoJSON(Context::Background(), "GET", "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "the Docker Engine's answer is larger than 64 MiB");
}

TEST(EngineClientTest, MalformedAnswerHintsAtTLS) {
  // Every request, the ping included, gets the same bytes, which are not an HTTP status line, so
  // Connect itself must fail.
  FakeEngine engine([](const FakeRequest&, int fd) { FakeEngine::Write(fd, std::string("\x15\x03\x01\x00\x02\x02\n\r\n\r\n", 10)); });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("malformed HTTP response"), std::string::npos) << client.error().message;
  EXPECT_NE(client.error().message.find("Are you trying to connect to a TLS-enabled daemon without TLS?"),
            std::string::npos);
}

// Three unreachable endpoints must all give the same text: a missing socket file, a socket file
// with no listener, and a TCP port that is bound but not listening.
TEST(EngineClientTest, DeadEngineTexts) {
  char tmpl[] = "/tmp/bk-dead-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory, so each run gets its
  // own paths.
  std::string dir = ::mkdtemp(tmpl);
  std::string host = "unix://" + dir + "/missing.sock";
  {
    EngineEnv env(host);
    auto c = Connect(Context::Background());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  }
  {
    // A socket file nobody listens on.
    std::string path = dir + "/stale.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // Binding creates the socket file. Closing it without listen leaves a file that refuses
    // connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
    EngineEnv env("unix://" + path);
    auto c = Connect(Context::Background());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message,
              "Cannot connect to the Docker daemon at unix://" + path + ". Is the docker daemon running?");
    ::unlink(path.c_str());
  }
  {
    // A TCP port nobody listens on: bound, and kept so while the client
    // tries it (so that no other test can take it), but not listening.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from the value-initialisation, so the kernel picks a free port; getsockname
    // then reads back which one it chose.
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    std::string tcp = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    EngineEnv env(tcp);
    // fd is closed only after Connect has tried the port, so the port stays reserved during the
    // attempt.
    auto c = Connect(Context::Background());
    ::close(fd);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Cannot connect to the Docker daemon at " + tcp + ". Is the docker daemon running?");
  }
  ::rmdir(dir.c_str());
}

// A 200 ms deadline must end a call the fake never answers, with the deadline's own text. The 5 s
// bound shows that the call returned because of the deadline, not some longer wait.
TEST(EngineClientTest, ContextEndsABlockedCall) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    HoldOpen(fd);  // never answers
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = (*client)->Do(ctx, "GET", "/containers/json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An ended context fails at once, before anything is sent.
  auto canceled = Context::WithCancel(Context::Background());
  canceled->Cancel();
  auto again = Connect(canceled);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "context canceled");
}

// The body comes as a 6-byte chunk "hello " and a 5-byte chunk "world". The 3-byte buffer makes
// reads straddle chunk boundaries, and a read of 0 marks the terminating chunk.
TEST(EngineClientTest, StreamsAChunkedBodyAndObeysCancel) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    FakeEngine::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n");
    FakeEngine::Write(fd, "5\r\nworld\r\n");
    // With follow=1 the fake stops before the terminating chunk and keeps the connection open.
    if (r.target.find("follow=1") != std::string::npos) return HoldOpen(fd);
    FakeEngine::Write(fd, "0\r\n\r\n");
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  {
    auto body = (*client)->Stream(Context::Background(), "GET", "/logs");
    ASSERT_TRUE(body) << body.error().message;
    std::string got;
    char buf[3];
    for (;;) {
      auto n = (*body)->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "hello world");
  }
  // A followed stream: data first, then a read that blocks until the
  // context is cancelled from another thread.
  auto ctx = Context::WithCancel(Context::Background());
  // A separate client, so that cancelling ctx touches only this stream.
  auto client2 = Connect(ctx);
  ASSERT_TRUE(client2);
  auto body = (*client2)->Stream(ctx, "GET", "/logs", {{"follow", "1"}});
  ASSERT_TRUE(body);
  std::string got;
  char buf[64];
  // 11 is the length of "hello world"; the data may arrive over several reads.
  while (got.size() < 11) {
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  // The reader publishes its kernel thread id for WaitUntilBlocked. n starts as a success, so only
  // the reader's own result can make it an error.
  std::atomic<pid_t> reader_tid{0};
  Result<size_t> n = 0;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::gettid());
    n = (*body)->Read(buf, sizeof buf);
  });
  bool blocked = WaitUntilBlocked(reader_tid);
  ctx->Cancel();
  reader.join();
  // Checked only after join: an ASSERT that returned earlier would destroy a joinable std::thread,
  // which calls std::terminate.
  ASSERT_TRUE(blocked) << "the read did not block";
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "context canceled");
}

// An error status on a streamed call must give the Engine's message instead of a body.
TEST(EngineClientTest, StreamErrorStatusIsTheEngineError) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    FakeEngine::Write(fd, FakeEngine::Answer(404, R"({"message":"pull access denied for nope"})"));
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  auto body = (*client)->Stream(Context::Background(), "POST", "/images/create");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "Error response from daemon: pull access denied for nope");
}

// The fake answers 101 and then echoes what it receives until the client half-closes. After that
// it sends "bye" and shuts down its writing side.
TEST(EngineClientTest, HijackHandsOverTheConnection) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    if (r.head.find("Upgrade: tcp") == std::string::npos) {
      return FakeEngine::Write(fd, FakeEngine::Answer(400, R"({"message":"no upgrade"})"));
    }
    // The first output arrives together with the answer.
    FakeEngine::Write(fd, "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nready>");
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      FakeEngine::Write(fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    FakeEngine::Write(fd, "bye");
    ::shutdown(fd, SHUT_WR);
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  boost::json::value body = boost::json::object{{"Detach", false}};
  auto conn = (*client)->Hijack(Context::Background(), "POST", "/exec/x/start", {}, &body);
  ASSERT_TRUE(conn) << conn.error().message;
  std::string got;
  char buf[64];
  // "ready>" came in the same write as the 101 headers, so the connection must pass on the bytes
  // already read past the headers.
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  got.append(buf, *n);
  EXPECT_EQ(got, "ready>");
  ASSERT_TRUE((*conn)->Write("echo"));
  got.clear();
  // The echo may arrive in several pieces, so reading continues until all 4 bytes are in.
  while (got.size() < 4) {
    n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "echo");
  // The half-close makes the fake's recv return 0. The fake then sends "bye" and shuts down, so
  // the reads below end with 0.
  ASSERT_TRUE((*conn)->CloseWrite());
  got.clear();
  for (;;) {
    n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "bye");
}

// Close from another thread must end a Read that is blocked on a connection the fake never writes
// to again.
TEST(EngineClientTest, CloseEndsABlockedHijackedRead) {
  FakeEngine engine([](const FakeRequest& r, int fd) {
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    FakeEngine::Write(fd, "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
    HoldOpen(fd);
  });
  EngineEnv env(engine.Host());
  auto client = Connect(Context::Background());
  ASSERT_TRUE(client);
  auto conn = (*client)->Hijack(Context::Background(), "POST", "/exec/x/start");
  ASSERT_TRUE(conn);
  char buf[8];
  std::atomic<pid_t> reader_tid{0};
  Result<size_t> n = 0;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::gettid());
    n = (*conn)->Read(buf, sizeof buf);
  });
  bool blocked = WaitUntilBlocked(reader_tid);
  (*conn)->Close();
  reader.join();
  ASSERT_TRUE(blocked) << "the read did not block";
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "use of closed network connection");
}

}  // namespace
}  // namespace bk::docker
