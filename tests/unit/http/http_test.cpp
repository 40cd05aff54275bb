// The HTTP server and router, spoken to over real loopback connections.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/envelope.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace bk::http {
namespace {

using namespace std::chrono_literals;
using bk::testing::Fetch;
using bk::testing::RawConn;
namespace fs = std::filesystem;

// Shared between handlers, which run on the server's thread, and the test bodies. mu guards
// last_ctx. stream_end is a std::promise, so /stream can set it once, and only one test can read
// its future.
struct Observed {
  std::mutex mu;
  ContextPtr last_ctx;
  std::promise<std::string> stream_end;
};

class HttpTest : public ::testing::Test {
 protected:
  // Builds a temporary tree in which assets/link.txt is a symlink pointing at secret.txt outside
  // the static root. Every route and the fallback are registered, and a server capped at 1024 body
  // bytes starts on a detached thread. Port 0 lets the kernel choose, and Port() reports the real
  // one.
  static void SetUpTestSuite() {
    dir_ = new bk::testing::TempDir();
    root_ = dir_->path();
    fs::create_directories(root_ / "static" / "assets" / "sub");
    std::ofstream(root_ / "static" / "assets" / "a.css") << "body{}";
    std::ofstream(root_ / "static" / "index.html") << "<html>index</html>";
    std::ofstream(root_ / "secret.txt") << "top secret";
    fs::create_symlink(root_ / "secret.txt", root_ / "static" / "assets" / "link.txt");

    router_ = new Router();
    obs_ = new Observed();
    Router& r = *router_;
    Group g = r.Root();
    g.GET("/items/:id", [](Exchange& x) { x.res.Write("id=" + x.Param("id")); });
    g.GET("/things", [](Exchange& x) { x.res.Write("things"); });
    g.POST("/things", [](Exchange& x) { x.res.Write("posted " + x.req.body); });
    g.GET("/ctx", [](Exchange& x) {
      std::lock_guard lock(obs_->mu);
      obs_->last_ctx = x.req.ctx;
      x.res.Write("ok");
    });
    g.GET("/stream", [](Exchange& x) {
      x.res.WriteHeader(200);
      x.res.Flush();
      // Blocks up to 10 s for the request context to end after the headers are flushed, then
      // reports the context's error message or "still running".
      bool ended = x.req.ctx->WaitFor(10s);
      obs_->stream_end.set_value(ended ? x.req.ctx->Err()->message : "still running");
    });
    g.GET("/boom", [](Exchange&) { throw std::runtime_error("boom"); });
    g.Static("/assets", (root_ / "static" / "assets").string());
    r.Use(Recovery());
    // Answers unmatched paths, and, as the DELETE case shows, methods a path does not have, with a
    // 404 envelope rather than a 405.
    r.NoRoute([](Exchange& x) { api::ErrorMessage(x, 404, "fallback"); });

    ServerLimits limits;
    limits.max_body_bytes = 1024;
    auto server = Server::Listen("127.0.0.1:0", limits);
    ASSERT_TRUE(server);
    port_ = (*server)->Port();
    // release() hands the server to the detached thread, which serves until the process exits.
    std::thread([s = server->release()] { s->Serve(*router_); }).detach();
  }

  // Only the temporary tree is freed. The router, the observer and the server stay alive because
  // the detached serving thread still uses them.
  static void TearDownTestSuite() { delete dir_; }

  static inline bk::testing::TempDir* dir_;
  static inline fs::path root_;
  static inline Router* router_;
  static inline Observed* obs_;
  static inline int port_;
};

// Everything after the first blank line, or "" when the response has no complete head.
std::string Body(const std::string& resp) {
  auto pos = resp.find("\r\n\r\n");
  return pos == std::string::npos ? "" : resp.substr(pos + 4);
}

TEST_F(HttpTest, ParametersAreMatchedOnTheUnescapedPath) {
  // %20 is decoded before matching, so the parameter sees "a b".
  EXPECT_EQ(Body(Fetch(port_, "GET", "/items/a%20b")), "id=a b");
}

TEST_F(HttpTest, TrailingSlashRedirectsAndMissingMethodsFallBack) {
  // A trailing slash redirects to the bare path and keeps the query. GET gets 301, while POST gets
  // 307, which tells the client to repeat the same method and body.
  auto get = Fetch(port_, "GET", "/things/?q=1");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 301")) << get;
  EXPECT_NE(get.find("Location: /things?q=1\r\n"), std::string::npos);
  auto post = Fetch(port_, "POST", "/things/", "", "x");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 307")) << post;
  auto del = Fetch(port_, "DELETE", "/things");
  EXPECT_TRUE(del.starts_with("HTTP/1.1 404")) << del;
  EXPECT_EQ(Body(del), R"({"code":404,"message":"fallback"})");
}

TEST_F(HttpTest, StaticFilesNeverLeaveTheRoot) {
  auto css = Fetch(port_, "GET", "/assets/a.css");
  EXPECT_TRUE(css.starts_with("HTTP/1.1 200")) << css;
  EXPECT_NE(css.find("Content-Type: text/css; charset=utf-8"), std::string::npos);
  EXPECT_EQ(Body(css), "body{}");
  // Dot segments never reach the router; a link out of the root and a
  // missing file go to the fallback.
  const std::string refused = R"({"code":400,"message":"malformed request target"})";
  const std::string fallback = R"({"code":404,"message":"fallback"})";
  // body refers to one of the two strings above, so each case picks its expected answer without
  // copying it.
  struct Case {
    const char* target;
    const std::string& body;
  } cases[] = {
      {"/assets/../../secret.txt", refused},
      {"/assets/%2e%2e/%2e%2e/secret.txt", refused},
      {"/assets/sub/..%2f..%2f..%2fsecret.txt", refused},
      {"/assets/link.txt", fallback},
      {"/assets/missing.js", fallback},
  };
  for (const auto& c : cases) {
    auto resp = Fetch(port_, "GET", c.target);
    // Whatever the status, the secret's text must never appear in any response.
    EXPECT_EQ(resp.find("top secret"), std::string::npos) << c.target;
    EXPECT_EQ(Body(resp), c.body) << c.target;
  }
  auto head = Fetch(port_, "HEAD", "/assets/a.css");
  // HEAD gives the length of "body{}" (6) but sends no body.
  EXPECT_NE(head.find("Content-Length: 6"), std::string::npos) << head;
  EXPECT_EQ(Body(head), "");
}

TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConn c(port_);
  // Two pipelined requests in one send. Waiting for "id=2" shows both are answered, in order, on
  // one connection.
  c.Send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto both = c.ReadUntil("id=2");
  EXPECT_NE(both.find("id=1"), std::string::npos);
  EXPECT_NE(both.find("id=2"), std::string::npos);
}

TEST_F(HttpTest, OversizedBodyGets413Envelope) {
  // 2000 bytes is over the 1024 limit. The small POST afterwards shows the server still answers
  // normal bodies.
  auto resp = Fetch(port_, "POST", "/things", "", std::string(2000, 'x'));
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 413")) << resp;
  EXPECT_EQ(Body(resp), R"({"code":413,"message":"request body too large"})");
  EXPECT_EQ(Body(Fetch(port_, "POST", "/things", "", "small")), "posted small");
}

// A chunked body whose only chunk is the last one, arriving a few bytes at a
// time, is read like any other (it once aborted the server in the parser).
TEST_F(HttpTest, ChunkedBodyInSmallPiecesIsRead) {
  RawConn c(port_);
  // "0\r\n" is the final chunk. The pieces then spell a trailer "X-A: b" and the blank line, so
  // the body is empty and the answer is "posted ".
  c.Send("POST /things HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  for (std::string piece : {"X", "-", "A: b\r", "\n", "\r\n"}) {
    std::this_thread::sleep_for(20ms);  // separate reads, most of the time
    c.Send(piece);
  }
  auto resp = c.ReadAll();
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
  EXPECT_EQ(Body(resp), "posted ");
}

TEST_F(HttpTest, RequestContextEndsWhenTheHandlerReturns) {
  // Fetch returns after the response is read, and by then the context saved by the handler must
  // already be finished.
  Fetch(port_, "GET", "/ctx");
  std::lock_guard lock(obs_->mu);
  ASSERT_TRUE(obs_->last_ctx);
  EXPECT_TRUE(obs_->last_ctx->Done());
}

TEST_F(HttpTest, ClientGoingAwayCancelsAnIdleStream) {
  auto ended = obs_->stream_end.get_future();
  {
    // The connection closes when this block ends, with the stream still open and idle on the
    // server.
    RawConn c(port_);
    c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  }
  // Waiting 5 s, less than the handler's own 10 s, means the context must have ended because the
  // client left, not because the wait ran out.
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "context canceled");
}

TEST_F(HttpTest, RecoveryAnswers500) {
  auto resp = Fetch(port_, "GET", "/boom");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 500")) << resp;
  // The server survives.
  EXPECT_EQ(Body(Fetch(port_, "GET", "/items/x")), "id=x");
}

}  // namespace
}  // namespace bk::http

namespace bk::http {
namespace {

// A server with short time limits, to see that no silent client keeps its
// connection.
class DeadlineTest : public ::testing::Test {
 protected:
  // Short limits are used so that each case ends in well under a second. The heads may take 300
  // ms, idle connections 600 ms, and bodies must arrive at least at min_body_rate. The body test
  // below treats that rate as bytes per second.
  static void SetUpTestSuite() {
    router_ = new Router();
    router_->Root().GET("/ok", [](Exchange& x) { x.res.Write("ok"); });
    router_->Root().POST("/ok", [](Exchange& x) { x.res.Write("got " + std::to_string(x.req.body.size())); });
    ServerLimits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(600);
    limits.unauthenticated_idle_timeout = std::chrono::milliseconds(600);
    limits.min_body_rate = 1000;
    auto server = Server::Listen("127.0.0.1:0", limits);
    ASSERT_TRUE(server);
    port_ = (*server)->Port();
    std::thread([s = server->release()] { s->Serve(*router_); }).detach();
  }
  static inline Router* router_;
  static inline int port_;
};

TEST_F(DeadlineTest, SilentClientsAreClosed) {
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::string send;
    // An empty answer_starts means the server must close without writing a byte. A stalled body,
    // with 10 of 100000 declared bytes, gets a 408 instead.
    std::string answer_starts;  // "" when the server just closes
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /ok HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after an answer", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"stalled body", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789",
       "HTTP/1.1 408"},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    auto start = steady_clock::now();
    conn.Send(c.send);
    std::string got = conn.ReadAll(std::chrono::seconds(5));
    // ReadAll waits up to 5 s. Ending within 3 s shows the server's limits closed the connection,
    // not the read timeout.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    EXPECT_TRUE(got.starts_with(c.answer_starts)) << c.name << ": " << got;
    if (c.answer_starts.empty()) {
      EXPECT_EQ(got, "") << c.name;
    }
  }
}

TEST_F(DeadlineTest, AnHonestBodyIsNotCutShort) {
  RawConn conn(port_);
  // 1200 bytes in 0.5 s: longer than the head time, at more than twice the
  // rate, so that a busy machine's late wake-ups (up to 0.4 s) do not matter.
  conn.Send("POST /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1200\r\n\r\n" +
            std::string(200, 'x'));
  // 200 bytes up front plus five more 200-byte sends 100 ms apart makes 1200 bytes over about 0.5
  // s.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn.Send(std::string(200, 'x'));
  }
  EXPECT_EQ(Body(conn.ReadAll()), "got 1200");
}

}  // namespace
}  // namespace bk::http
