/*
 * Checks the origin helpers. ParseOrigin reduces an Origin header to scheme, lower-cased host and
 * port, with the scheme's default port filled in. SameOrigin compares that with the request's Host
 * and the connection's scheme, taken from tls or X-Forwarded-Proto. FromBrowser flags requests
 * that carry headers only a browser sends.
 */
#include "http/origin.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bk::http {
namespace {

TEST(Origin, ParseOriginTakesOnlyPlainOrigins) {
  // Only http and https are taken. A userinfo, path, query, percent-escape, trailing text, empty
  // port, port 0 or port above 65535 is refused, as are "null" and "".
  struct Case {
    std::string origin;
    std::optional<std::string> want;  // "scheme host port"
  } cases[] = {
      {"http://router:8192", "http router 8192"},
      {"HTTPS://Router.LAN", "https router.lan 443"},
      {"http://router", "http router 80"},
      {"http://[::1]:8192", "http [::1] 8192"},
      {"http://127.0.0.1:8192.evil.com", std::nullopt},
      {"http://127.0.0.1:8192x", std::nullopt},
      {"ftp://127.0.0.1:8192", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://u@router:8192", std::nullopt},
      {"http://router:8192/", std::nullopt},
      {"http://router:8192?x", std::nullopt},
      {"http://rou%74er:8192", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseOrigin(c.origin);
    std::optional<std::string> flat;
    // Flattened to one string so that a refusal (nullopt) and a mismatched part are both caught by
    // one comparison.
    if (got) flat = got->scheme + " " + got->host + " " + got->port;
    EXPECT_EQ(flat, c.want) << c.origin;
  }
}

TEST(Origin, SameOriginComparesSchemeHostAndPort) {
  // When X-Forwarded-Proto is http or https it decides the scheme; any other value is ignored in
  // favour of tls. A Host without a port gets the scheme's default, and ports compare as numbers,
  // so 08192 matches 8192. An empty port, a Host with a path, or an empty Host fails.
  struct Case {
    std::string origin, host;
    bool tls;
    std::string forwarded_proto;
    bool ok;
  } cases[] = {
      {"http://router:8192", "router:8192", false, "", true},
      {"https://router:8192", "router:8192", true, "", true},
      {"http://router:8192", "router:8192", true, "", false},
      {"https://router:8192", "router:8192", false, "", false},
      {"https://router:8192", "router:8192", false, "https", true},
      {"http://router:8192", "router:8192", false, "ftp", true},  // not a scheme of ours: the connection's
      {"https://router", "router:443", true, "", true},
      {"https://router:443", "router", true, "", true},
      {"http://router:80", "router", false, "", true},
      {"http://router", "router:", false, "", false},
      {"http://router:8192", "router:8192/x", false, "", false},
      {"http://router:8192", "", false, "", false},
      {"http://router:8192", "router:08192", false, "", true},
      {"http://router.evil:8192", "router:8192", false, "", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.tls = c.tls;
    req.headers.emplace_back("Host", c.host);
    req.headers.emplace_back("Origin", c.origin);
    // The forwarding header is sent only when the case sets one.
    if (!c.forwarded_proto.empty()) req.headers.emplace_back("X-Forwarded-Proto", c.forwarded_proto);
    EXPECT_EQ(SameOrigin(req), c.ok) << c.origin << " host=" << c.host << " tls=" << c.tls;
  }
}

TEST(Origin, FromBrowserSeesOriginCookieOrFetchMetadata) {
  struct Case {
    // A null header means a request with no headers at all. Origin, Cookie or Sec-Fetch-Site marks
    // a browser, while User-Agent and Authorization do not.
    const char* header;
    bool browser;
  } cases[] = {{nullptr, false}, {"Origin", true}, {"Cookie", true}, {"Sec-Fetch-Site", true},
               {"User-Agent", false}, {"Authorization", false}};
  for (const auto& c : cases) {
    Request req;
    if (c.header) req.headers.emplace_back(c.header, "x");
    EXPECT_EQ(FromBrowser(req), c.browser) << (c.header ? c.header : "<none>");
  }
}

}  // namespace
}  // namespace bk::http
