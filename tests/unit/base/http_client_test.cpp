// The outbound HTTP client against real loopback servers: what it sends,
// how it reads answers and limits, TLS checks, proxies and its failures.
#include "base/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"

namespace bk::net {
namespace {

using namespace std::chrono_literals;
using bk::testing::Answer;
using bk::testing::LoopbackServer;
using bk::testing::Peer;
using bk::testing::ServedRequest;
using bk::testing::TestCA;

HTTPClient Client(std::chrono::milliseconds timeout = 5s, std::string ca_file = "", ProxyConfig proxy = {}) {
  return HTTPClient({.timeout = timeout, .ca_file = std::move(ca_file), .proxy = std::move(proxy)});
}

TEST(HTTPClientTest, SendsTheRequestAndReadsTheAnswer) {
  LoopbackServer srv([](const ServedRequest&) {
    return Answer(404, R"({"message":"nope"})", "application/json", "X-Extra: 1\r\n", "Not Found");
  });
  HTTPRequest req{.method = "POST",
                  .url = srv.URL("/api/mirrors/refresh?x=a%20b"),
                  .headers = {{"Accept", "application/json"}},
                  .body = R"({"a":1})"};
  auto res = Client().Do(Context::Background(), req, 1 << 20);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->status_text, "404 Not Found");
  EXPECT_EQ(res->body, R"({"message":"nope"})");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->Header("x-extra"), "1");

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/mirrors/refresh?x=a%20b");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Length"), "7");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(HTTPClientTest, BodyLimit) {
  struct Case {
    std::string name, answer;
    size_t limit;
    std::string body;
    bool truncated;
  };
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n";
  std::string until_close = "HTTP/1.1 200 OK\r\n\r\nabcdefghij";
  std::vector<Case> cases = {
      {"shorter than the limit", Answer(200, "abc"), 10, "abc", false},
      {"exactly the limit", Answer(200, "abcdefghij"), 10, "abcdefghij", false},
      {"over the limit", Answer(200, "abcdefghijk"), 10, "abcdefghij", true},
      {"chunked, over the limit", chunked, 7, "abcdefg", true},
      {"chunked, whole", chunked, 10, "abcdefghij", false},
      {"until the peer closes", until_close, 10, "abcdefghij", false},
      {"until the peer closes, over the limit", until_close, 4, "abcd", true},
      {"no body allowed", Answer(200, "x"), 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer srv([&](const ServedRequest&) { return c.answer; });
    auto res = Client().Do(Context::Background(), {.url = srv.URL("/")}, c.limit);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->truncated, c.truncated);
  }
}

TEST(HTTPClientTest, RedirectsAreReturnedNotFollowed) {
  LoopbackServer srv([](const ServedRequest&) {
    return Answer(302, "", "", "Location: /elsewhere\r\n", "Found");
  });
  auto res = Client().Do(Context::Background(), {.url = srv.URL("/first")}, 100);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("Location"), "/elsewhere");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(HTTPClientTest, Failures) {
  LoopbackServer holds([](Peer& p) { p.Hold(); });
  LoopbackServer closes([](Peer& p) {
    ServedRequest r;
    p.ReadRequest(r);
  });
  LoopbackServer cuts([](Peer& p) {
    ServedRequest r;
    p.ReadRequest(r);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  LoopbackServer garbage([](Peer& p) {
    ServedRequest r;
    p.ReadRequest(r);
    p.Send("SSH-2.0-OpenSSH\r\n\r\n");
  });
  int refused_port;
  {
    LoopbackServer gone([](Peer&) {});
    refused_port = gone.port();
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(refused_port) + "/x";

  struct Case {
    std::string name;
    HTTPRequest req;
    std::string error;  // the whole text
    std::chrono::milliseconds timeout = 5s;
  };
  std::vector<Case> cases = {
      {"connection refused", {.url = refused},
       "GET \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(refused_port) + ": connect: connection refused"},
      {"closed before an answer", {.url = closes.URL("/x")}, "GET \"" + closes.URL("/x") + "\": EOF"},
      {"body cut short", {.url = cuts.URL("/x")}, "GET \"" + cuts.URL("/x") + "\": unexpected EOF"},
      {"no answer within the time limit", {.url = holds.URL("/x")},
       "GET \"" + holds.URL("/x") + "\": request timed out after 300ms", 300ms},
      {"not HTTP", {.url = garbage.URL("/x")},
       "GET \"" + garbage.URL("/x") + "\": malformed HTTP response: bad version"},
      {"unsupported scheme", {.url = "ftp://127.0.0.1/x"},
       "GET \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no host", {.url = "http:///x"}, "GET \"http:///x\": no host in request URL \"http:///x\""},
      {"a header that would split the request", {.url = holds.URL("/"), .headers = {{"X", "a\r\nEvil: 1"}}},
       "GET \"" + holds.URL("/") + "\": invalid header \"X\""},
      {"a method that is not a token", {.method = "GET /x", .url = holds.URL("/")},
       "GET /x \"" + holds.URL("/") + "\": invalid method \"GET /x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Client(c.timeout).Do(Context::Background(), c.req, 100);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.error);
  }
}

TEST(HTTPClientTest, TheCallersContextEndsTheRequest) {
  LoopbackServer holds([](Peer& p) { p.Hold(); });
  std::string url = holds.URL("/x");

  auto deadline = Context::WithTimeout(Context::Background(), 200ms);
  auto res = Client(30s).Do(deadline, {.url = url}, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "GET \"" + url + "\": context deadline exceeded");
  EXPECT_TRUE(res.error().Is(ErrorKind::kDeadline));

  auto cancel = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel->Cancel();
  });
  res = Client(30s).Do(cancel, {.url = url}, 100);
  t.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "GET \"" + url + "\": context canceled");
}

TEST(HTTPClientTest, HTTPSChecksTheChainAndTheName) {
  TestCA ca;
  std::string sni;
  auto handler = [&sni](Peer& p) {
    sni = p.ServerName();
    ServedRequest r;
    if (p.ReadRequest(r)) p.Send(Answer(200, "secure"));
  };
  LoopbackServer good(handler, ca.Server("DNS:localhost,IP:127.0.0.1"));
  LoopbackServer other_name(handler, ca.Server("DNS:other.test"));
  std::string good_url = "https://localhost:" + std::to_string(good.port()) + "/";
  std::string other_url = "https://localhost:" + std::to_string(other_name.port()) + "/";

  auto res = Client(5s, ca.CAFile()).Do(Context::Background(), {.url = good_url}, 100);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "secure");
  EXPECT_EQ(sni, "localhost");

  res = Client(5s, ca.CAFile()).Do(Context::Background(), {.url = good.URL("/")}, 100);
  ASSERT_TRUE(res) << "an IP address in the certificate: " << res.error().message;

  res = Client(5s, ca.CAFile()).Do(Context::Background(), {.url = other_url}, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "GET \"" + other_url + "\": x509: certificate is not valid for localhost");

  // Without the test CA only the system's roots are trusted.
  res = Client(5s).Do(Context::Background(), {.url = good_url}, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "GET \"" + good_url + "\": x509: certificate signed by unknown authority");
}

TEST(HTTPClientTest, PlainHTTPThroughAProxy) {
  LoopbackServer proxy([](const ServedRequest&) { return Answer(200, "via proxy"); });
  ProxyConfig cfg{.http_proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port())};
  auto res = Client(5s, "", cfg).Do(Context::Background(), {.url = "http://registry.example:5000/v2/x?q=1"}, 100);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://registry.example:5000/v2/x?q=1");
  EXPECT_EQ(seen[0].Header("Host"), "registry.example:5000");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(HTTPClientTest, HTTPSThroughAProxyTunnel) {
  TestCA ca;
  SSL_CTX* registry_tls = ca.Server("DNS:registry.example");
  std::string connect_target, inner_target, sni;
  LoopbackServer proxy([&](Peer& p) {
    ServedRequest connect;
    if (!p.ReadRequest(connect)) return;
    connect_target = connect.method + " " + connect.target;
    p.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (!p.StartTLS(registry_tls)) return;
    sni = p.ServerName();
    ServedRequest r;
    if (!p.ReadRequest(r)) return;
    inner_target = r.target;
    p.Send(Answer(200, "tunnelled"));
  });
  ProxyConfig cfg{.https_proxy = "127.0.0.1:" + std::to_string(proxy.port())};
  auto res = Client(5s, ca.CAFile(), cfg).Do(Context::Background(), {.url = "https://registry.example/v2/x"}, 100);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "tunnelled");
  EXPECT_EQ(connect_target, "CONNECT registry.example:443");
  EXPECT_EQ(sni, "registry.example");
  EXPECT_EQ(inner_target, "/v2/x");

  LoopbackServer refusing([](const ServedRequest&) { return Answer(403, "", "", "", "Forbidden"); });
  cfg.https_proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
  res = Client(5s, ca.CAFile(), cfg).Do(Context::Background(), {.url = "https://registry.example/v2/x"}, 100);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "GET \"https://registry.example/v2/x\": proxy CONNECT answered 403 Forbidden");
}

TEST(HTTPClientTest, WhichRequestsUseTheProxy) {
  ProxyConfig cfg{.http_proxy = "http://p:3128",
                  .https_proxy = "http://s:3128",
                  .no_proxy = " internal.example, .corp.example,*.lan,10.0.0.7, example.net:8443"};
  struct Case {
    std::string scheme, host;
    uint16_t port;
    std::string proxy;
  };
  std::vector<Case> cases = {
      {"http", "hub.example", 80, "http://p:3128"},
      {"https", "hub.example", 443, "http://s:3128"},
      {"https", "localhost", 443, ""},
      {"http", "127.0.0.1", 5003, ""},
      {"http", "127.9.9.9", 80, ""},
      {"https", "::1", 443, ""},
      {"https", "internal.example", 443, ""},
      {"https", "a.internal.example", 443, ""},
      {"https", "notinternal.example", 443, "http://s:3128"},
      {"https", "corp.example", 443, "http://s:3128"},
      {"https", "x.corp.example", 443, ""},
      {"https", "box.lan", 443, ""},
      {"http", "10.0.0.7", 80, ""},
      {"http", "10.0.0.8", 80, "http://p:3128"},
      {"https", "example.net", 8443, ""},
      {"https", "example.net", 443, "http://s:3128"},
      {"https", "INTERNAL.example", 443, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(cfg.ProxyFor(c.scheme, c.host, c.port), c.proxy);
  }
  EXPECT_EQ((ProxyConfig{.https_proxy = "http://s:1", .no_proxy = "*"}).ProxyFor("https", "hub.example", 443), "");
}

}  // namespace
}  // namespace bk::net
