/*
 * Exercises the authentication middleware in its OpenWrt mode and the helpers behind it: mode
 * parsing, session cookie checks, denial logging, redirects to the LuCI login bridge with a return
 * address, rights per method and path, the hold on repeated refused sessions, and the ubus-backed
 * session validator. The AuthTest fixture mounts Middleware in front of a handler that writes
 * "handler", so a body equal to that string means the request got through. The fake validator and
 * capturing logger are shared pointers placed in every config the fixture builds, so each test can
 * inspect which id was checked and which lines were logged.
 */
#include "handlers/auth.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/url.h"
#include "http/router.h"

#include "support/recorder.h"
#include "support/temp_dir.h"

namespace bk::auth {
namespace {

using bk::testing::MakeRequest;
using bk::testing::Recorder;

// Accepts only the session id "good" and records the last id it was asked to validate.
class FakeValidator : public OpenWrtSessionValidator {
 public:
  bool ValidateOpenWrtSession(const ContextPtr&, const std::string& id) override {
    seen = id;
    return id == "good";
  }
  // "good" holds every right, "viewer" reads, "outsider" has a login
  // without rights.
  SessionRights Rights(const ContextPtr& ctx, const std::string& id) override {
    if (id == "viewer") return SessionRights::Read;
    if (id == "outsider") return SessionRights::NoRights;
    // Only ids other than viewer and outsider reach ValidateOpenWrtSession, so only they update
    // seen; "good" maps to Write and anything else to NoLogin.
    return ValidateOpenWrtSession(ctx, id) ? SessionRights::Write : SessionRights::NoLogin;
  }
  // Never cleared between cases, so it keeps the last validated id across runs.
  std::string seen;
};

// Keeps every printed line so tests can compare the exact denial log text.
class CaptureLogger : public log::Logger {
 public:
  void Print(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

struct Outcome {
  bool passed = false;
  Recorder rec;
};

class AuthTest : public ::testing::Test {
 protected:
  // Registers both GET and POST behind the middleware, so either method can be tested; any denial
  // writes something other than "handler", which makes passed false.
  Outcome Run(const Config& cfg, http::Request req) {
    http::Router router;
    router.Root().Use(Middleware(cfg)).GET("/*any", [](http::Exchange& x) { x.res.Write("handler"); });
    router.Root().Use(Middleware(cfg)).POST("/*any", [](http::Exchange& x) { x.res.Write("handler"); });
    Outcome out;
    router.Serve(req, out.rec);
    out.passed = out.rec.body == "handler";
    return out;
  }

  // Every config shares the fixture's validator and logger, so state they collect accumulates
  // across Run calls within one test.
  Config OpenWrtConfig(std::string mode = "openwrt") {
    Config cfg;
    cfg.Mode = std::move(mode);
    cfg.BasePath = "/apps/berthkeeper/";
    OpenWrtAuthOptions o;
    o.Enabled = true;
    o.Validator = validator;
    o.Logger = logger;
    cfg.OpenWrt = o;
    return cfg;
  }

  std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
};

// Blank and "disabled" modes skip the checks whatever their case and padding; "OpenWrt" and
// "openwrt_LUCI" both select the OpenWrt checks; a missing options block and an unknown mode each
// refuse with their own message.
TEST_F(AuthTest, ModesDecideWhetherChecksRun) {
  struct Case { std::string mode; bool with_options; int status; std::string body; } cases[] = {
      {"", false, 200, "handler"},
      {" DiSaBlEd ", false, 200, "handler"},
      {"OpenWrt", true, 401, ""},
      {"openwrt_LUCI", true, 401, ""},
      {"openwrt", false, 401, R"({"code":401,"message":"openwrt auth is not configured"})"},
      {"basic", true, 401, R"({"code":401,"message":"auth mode is not supported"})"},
  };
  for (const auto& c : cases) {
    Config cfg = OpenWrtConfig(c.mode);
    // Dropping the options block exercises the "not configured" refusal rather than a
    // missing-cookie one.
    if (!c.with_options) cfg.OpenWrt.reset();
    auto out = Run(cfg, MakeRequest("GET", "/apps/berthkeeper/api/containers"));
    EXPECT_EQ(out.rec.status, c.status) << c.mode;
    EXPECT_EQ(out.rec.body, c.body) << c.mode;
  }
}

TEST_F(AuthTest, DenialReasonsAndValidSession) {
  // Covers no cookie, a whitespace-only value, a bad id among other cookies, and a valid id padded
  // with spaces.
  struct Case { std::vector<std::pair<std::string, std::string>> headers; bool pass; std::string reason; } cases[] = {
      {{}, false, "missing_cookie"},
      {{{"Cookie", "quorvik_openwrt_sid=   "}}, false, "empty_cookie"},
      {{{"Cookie", "other=1; quorvik_openwrt_sid=bad"}}, false, "invalid_session"},
      {{{"Cookie", "quorvik_openwrt_sid= good "}}, true, ""},
  };
  for (const auto& c : cases) {
    logger->lines.clear();
    auto out = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/api/containers", c.headers));
    EXPECT_EQ(out.passed, c.pass) << c.reason;
    if (c.pass) {
      // The padded cookie value " good " reaches the validator as "good", so the value is trimmed
      // before the check.
      EXPECT_EQ(validator->seen, "good");
      EXPECT_TRUE(logger->lines.empty());
    } else {
      // Each refused request logs exactly one line naming method, path, remote address and reason;
      // the remote address comes from the request MakeRequest builds.
      ASSERT_EQ(logger->lines.size(), 1u);
      EXPECT_EQ(logger->lines[0], "openwrt auth denied method=GET path=/apps/berthkeeper/api/containers "
                                  "remote=192.0.2.10:5555 reason=" + c.reason);
    }
  }
}

TEST_F(AuthTest, OutsideTheBaseAndSkipFlagPass) {
  // A path outside the base path is not checked at all, and SkipCookieValidation lets a cookieless
  // request under the base through.
  EXPECT_TRUE(Run(OpenWrtConfig(), MakeRequest("GET", "/elsewhere")).passed);
  Config cfg = OpenWrtConfig();
  cfg.OpenWrt->SkipCookieValidation = true;
  EXPECT_TRUE(Run(cfg, MakeRequest("GET", "/apps/berthkeeper/api/x")).passed);
}

TEST_F(AuthTest, BrowserNavigationOnStandardPortRedirectsRelative) {
  // With no port or a standard port, the bridge link stays relative to the same host and the
  // return value is just the encoded path.
  for (std::string host : {"router.lan", "router.lan:80", "router.lan:443"}) {
    auto out = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/", {{"Host", host}}));
    EXPECT_EQ(out.rec.status, 302) << host;
    EXPECT_EQ(out.rec.GetHeader("Location"),
              "/cgi-bin/luci/admin/services/quorvik_auth/auth?return=%2Fapps%2Fberthkeeper%2F");
    // LuCI's login loses the query, so the return address goes in a cookie
    // for the bridge too.
    auto cookies = out.rec.HeaderValues("Set-Cookie");
    // One cookie, scoped to the bridge path and living 300 seconds.
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0], "quorvik_openwrt_return=%2Fapps%2Fberthkeeper%2F; "
                          "Path=/cgi-bin/luci/admin/services/quorvik_auth/auth; Max-Age=300; HttpOnly; SameSite=Lax");
  }
}

TEST_F(AuthTest, RightsDecideWhatASessionMayDo) {
  // Write may do anything, including opening an exec websocket; Read may only GET or HEAD,
  // including the log stream, and is refused exec with or without Upgrade; a login without rights
  // is refused even a GET.
  struct Case { std::string method; std::string path; std::string sid; std::vector<std::pair<std::string, std::string>> headers; int status; } cases[] = {
      {"GET", "/apps/berthkeeper/api/containers", "good", {}, 200},
      {"POST", "/apps/berthkeeper/api/system/prune", "good", {}, 200},
      {"GET", "/apps/berthkeeper/api/containers/x/exec/ws", "good", {{"Upgrade", "websocket"}}, 200},
      {"GET", "/apps/berthkeeper/api/containers", "viewer", {}, 200},
      {"HEAD", "/apps/berthkeeper/api/containers", "viewer", {}, 200},
      {"GET", "/apps/berthkeeper/api/containers/x/logs/stream", "viewer", {}, 200},
      {"POST", "/apps/berthkeeper/api/system/prune", "viewer", {}, 403},
      {"DELETE", "/apps/berthkeeper/api/containers/x", "viewer", {}, 403},
      {"PUT", "/apps/berthkeeper/api/settings", "viewer", {}, 403},
      {"GET", "/apps/berthkeeper/api/containers/x/exec/ws", "viewer", {{"Upgrade", "websocket"}}, 403},
      {"GET", "/apps/berthkeeper/api/containers/x/exec/ws", "viewer", {}, 403},
      {"GET", "/apps/berthkeeper/api/containers", "outsider", {}, 403},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Cookie", "quorvik_openwrt_sid=" + c.sid);
    http::Router router;
    std::string rights;
    // The handler records x.req.rights so the test can check what the middleware attached to the
    // request.
    router.Root().Use(Middleware(OpenWrtConfig())).Handle(c.method, "/*any", [&](http::Exchange& x) {
      rights = x.req.rights;
      x.res.Write("handler");
    });
    Recorder rec;
    auto req = MakeRequest(c.method, c.path, headers);
    router.Serve(req, rec);
    // A recorder status of 0 means the handler wrote without setting one, which counts as 200.
    EXPECT_EQ(rec.status == 0 ? 200 : rec.status, c.status) << c.method << " " << c.path << " " << c.sid;
    if (c.status == 403) {
      EXPECT_EQ(rec.body, R"({"code":403,"message":"insufficient rights"})");
    } else {
      EXPECT_EQ(rights, c.sid == "viewer" ? "read" : "write");
    }
  }
}

TEST_F(AuthTest, SessionEndpointNamesTheRights) {
  // With checks disabled the session endpoint reports "full"; under OpenWrt it names the
  // validator's rights for the cookie.
  for (auto [mode, sid, want] : {std::tuple{"", "", "full"}, {"openwrt", "good", "write"}, {"openwrt", "viewer", "read"}}) {
    Config cfg = OpenWrtConfig(mode);
    http::Router router;
    router.Root().Use(Middleware(cfg)).GET("/apps/berthkeeper/api/session", [](http::Exchange& x) { GetSession(x); });
    Recorder rec;
    auto req = MakeRequest("GET", "/apps/berthkeeper/api/session", {{"Cookie", std::string("quorvik_openwrt_sid=") + sid}});
    router.Serve(req, rec);
    EXPECT_EQ(rec.body, std::string(R"({"code":200,"message":"success","data":{"rights":")") + want + "\"}}") << mode << sid;
  }
}

TEST_F(AuthTest, RefusedSessionsHoldTheAddressBackButNotAKnownLogin) {
  Config cfg = OpenWrtConfig();
  http::Router router;
  router.Root().Use(Middleware(cfg)).GET("/*any", [](http::Exchange& x) { x.res.Write("handler"); });
  // All sends go through this one router and middleware, so the count of refused sessions carries
  // over from call to call.
  auto send = [&](const std::string& sid) {
    Recorder rec;
    auto req = MakeRequest("GET", "/apps/berthkeeper/api/containers", {{"Cookie", "quorvik_openwrt_sid=" + sid}});
    router.Serve(req, rec);
    return rec;
  };
  EXPECT_EQ(send("good").body, "handler");
  // Ten invalid ids each get a plain 401; the eleventh refusal is held with 429 and Retry-After 5,
  // while a valid session still passes afterwards.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send("forged" + std::to_string(i)).status, 401);
  auto held = send("forged-more");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.GetHeader("Retry-After"), "5");
  EXPECT_EQ(held.body, R"({"code":429,"message":"too many refused sessions"})");
  EXPECT_EQ(send("good").body, "handler");
  // The denial lines are limited: 10 written, the rest counted.
  for (int i = 0; i < 100; ++i) send("forged-more");
  // 111 refused requests in all leave at most 12 log lines.
  EXPECT_LE(logger->lines.size(), 12u);
}

TEST_F(AuthTest, ManagerPortUsesAbsoluteBridgeAndReturnCookie) {
  // On a non-standard port the bridge becomes absolute on the same host without that port, and the
  // return value is the full absolute URL with its query.
  auto out = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/containers?tab=logs",
                                             {{"Host", "192.168.1.1:8192"}, {"Sec-Fetch-Mode", "navigate"}}));
  EXPECT_EQ(out.rec.status, 302);
  std::string ret = "http%3A%2F%2F192.168.1.1%3A8192%2Fapps%2Fberthkeeper%2Fcontainers%3Ftab%3Dlogs";
  EXPECT_EQ(out.rec.GetHeader("Location"),
            "http://192.168.1.1/cgi-bin/luci/admin/services/quorvik_auth/auth?return=" + ret);
  auto cookies = out.rec.HeaderValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "quorvik_openwrt_return=" + ret +
                            "; Path=/cgi-bin/luci/admin/services/quorvik_auth/auth; Max-Age=300; HttpOnly; SameSite=Lax");
  // The Host header reaches the redirect's HTML body only escaped.
  out = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/", {{"Host", "a\"><b>x</b>:8192"}}));
  EXPECT_EQ(out.rec.status, 302);
  EXPECT_EQ(out.rec.body.find("<b>"), std::string::npos) << out.rec.body;
  EXPECT_TRUE(out.rec.body.starts_with("<a href=\"http://a&#34;&gt;&lt;b&gt;x&lt;/b&gt;/cgi-bin/")) << out.rec.body;
}

TEST_F(AuthTest, ApiCallsGet401WithLocationToTheBasePath) {
  // API calls get a 401 with an empty body instead of a redirect; Location still names the bridge,
  // returning to the base path rather than the API URL.
  auto out = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/api/containers", {{"Host", "router.lan"}}));
  EXPECT_EQ(out.rec.status, 401);
  EXPECT_EQ(out.rec.body, "");
  EXPECT_EQ(out.rec.GetHeader("Location"),
            "/cgi-bin/luci/admin/services/quorvik_auth/auth?return=%2Fapps%2Fberthkeeper%2F");
  // Non-navigation fetches and POSTs get 401 too.
  auto fetch = Run(OpenWrtConfig(), MakeRequest("GET", "/apps/berthkeeper/x", {{"Sec-Fetch-Mode", "cors"}}));
  EXPECT_EQ(fetch.rec.status, 401);
  auto post = Run(OpenWrtConfig(), MakeRequest("POST", "/apps/berthkeeper/x"));
  EXPECT_EQ(post.rec.status, 401);
}

TEST_F(AuthTest, BridgeOriginAndAbsoluteBridge) {
  Config cfg = OpenWrtConfig();
  // With BridgeOrigin set, the default bridge path is placed on that origin without doubling the
  // slash, and the return value becomes absolute because it points back across origins.
  cfg.OpenWrt->BridgeOrigin = "https://luci.example/";
  auto out = Run(cfg, MakeRequest("GET", "/apps/berthkeeper/", {{"Host", "router.lan"}}));
  EXPECT_EQ(out.rec.GetHeader("Location"),
            "https://luci.example/cgi-bin/luci/admin/services/quorvik_auth/auth?return="
            "http%3A%2F%2Frouter.lan%2Fapps%2Fberthkeeper%2F");
  cfg = OpenWrtConfig();
  // An absolute BridgePath with its own query gets return appended with "&"; the forwarded https
  // scheme makes the return URL https.
  cfg.OpenWrt->BridgePath = "https://luci.example/auth?x=1";
  out = Run(cfg, MakeRequest("GET", "/apps/berthkeeper/", {{"Host", "router.lan"}, {"X-Forwarded-Proto", "https"}}));
  EXPECT_EQ(out.rec.GetHeader("Location"),
            "https://luci.example/auth?x=1&return=https%3A%2F%2Frouter.lan%2Fapps%2Fberthkeeper%2F");
  // The return cookie is for the path of the bridge URL; the browser came over
  // HTTPS (the proxy says so), so it travels only over HTTPS.
  auto cookies = out.rec.HeaderValues("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "quorvik_openwrt_return=https%3A%2F%2Frouter.lan%2Fapps%2Fberthkeeper%2F; Path=/auth; "
                        "Max-Age=300; HttpOnly; Secure; SameSite=Lax");
}

TEST(AuthHelpersTest, ReturnCookiePath) {
  // Keeps only the bridge's path, dropping the query, fragment and origin; a bare origin, a path
  // containing ";" or a space, or a relative value all fall back to "/".
  struct Case { const char* bridge; const char* path; } cases[] = {
      {"/cgi-bin/luci/admin/services/quorvik_auth/auth", "/cgi-bin/luci/admin/services/quorvik_auth/auth"},
      {"/cgi-bin/luci/x?y=1", "/cgi-bin/luci/x"},
      {"https://luci.example:8443/cgi-bin/luci/x?y=1#z", "/cgi-bin/luci/x"},
      {"https://luci.example", "/"},
      {"/a;b", "/"},
      {"/a b", "/"},
      {"relative", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(returnCookiePath(c.bridge), c.path) << c.bridge;
}

TEST(AuthHelpersTest, RequestScheme) {
  // The forwarded header is trimmed and matched case-sensitively: lowercase "https" wins even
  // without TLS, lowercase "http" wins even with TLS, and "HTTPS", "ftp" or empty without TLS give
  // http.
  struct Case { std::string proto; bool tls; std::string want; } cases[] = {
      {"https", false, "https"}, {" http ", true, "http"}, {"HTTPS", false, "http"},
      {"HTTPS", true, "https"},  {"ftp", false, "http"},   {"", false, "http"},
  };
  for (const auto& c : cases) {
    auto r = bk::testing::MakeRequest("GET", "/", {{"X-Forwarded-Proto", c.proto}});
    r.tls = c.tls;
    EXPECT_EQ(requestScheme(r), c.want) << c.proto;
  }
}

TEST(AuthHelpersTest, SplitHostPort) {
  // Brackets around an IPv6 host are removed, a trailing colon yields an empty port, outer spaces
  // are trimmed, and an unbracketed IPv6 address is kept whole rather than split at its last
  // colon.
  struct Case { std::string in, host, port; } cases[] = {
      {"", "", ""},
      {"router.lan:8192", "router.lan", "8192"},
      {"[::1]:8192", "::1", "8192"},
      {"router.lan", "router.lan", ""},
      {"[::1]", "::1", ""},
      {"host:", "host", ""},
      {" a:1 ", "a", "1"},
      {"fe80::1", "fe80::1", ""},
  };
  for (const auto& c : cases) {
    auto [h, p] = url::SplitHostPort(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

// The checks cover the paths under the base path, the prefix itself
// included; with the base "/", every path.
TEST_F(AuthTest, TheBasePathDecidesWhatIsChecked) {
  // The base without its trailing slash is also checked, but a path that merely shares the prefix,
  // like "/apps/berthkeeperx", is not.
  struct Case { std::string base, path; bool checked; } cases[] = {
      {"/apps/berthkeeper/", "/apps/berthkeeper", true},
      {"/apps/berthkeeper/", "/apps/berthkeeper/x", true},
      {"/apps/berthkeeper/", "/apps/berthkeeperx", false},
      {"/apps/berthkeeper/", "/apps", false},
      {"/", "/anything", true},
      {"/", "/", true},
  };
  for (const auto& c : cases) {
    Config cfg = OpenWrtConfig();
    cfg.BasePath = c.base;
    // No cookie is sent, so every checked path is refused and every unchecked one passes.
    EXPECT_EQ(Run(cfg, MakeRequest("GET", c.path)).passed, !c.checked) << c.base << " " << c.path;
  }
  // A refused API call returns to the base path itself.
  Config cfg = OpenWrtConfig();
  // The return value is the base path itself, whatever API path was refused.
  cfg.BasePath = "/x/";
  auto out = Run(cfg, MakeRequest("GET", "/x/api/containers", {{"Host", "router.lan"}}));
  EXPECT_EQ(out.rec.status, 401);
  EXPECT_TRUE(out.rec.GetHeader("Location").ends_with("?return=%2Fx%2F")) << out.rec.GetHeader("Location");
  cfg.BasePath = "/";
  out = Run(cfg, MakeRequest("GET", "/api/containers", {{"Host", "router.lan"}}));
  EXPECT_TRUE(out.rec.GetHeader("Location").ends_with("?return=%2F")) << out.rec.GetHeader("Location");
}

TEST(AuthHelpersTest, ReturnAddresses) {

  // Paths under the base keep their query; a "//" target, a path outside the base, any path with
  // an "/api/" segment, and a websocket upgrade (case and spaces ignored) all return to the base
  // path.
  struct Case { std::string target; std::vector<std::pair<std::string, std::string>> headers; std::string want; } cases[] = {
      {"/apps/berthkeeper/containers?a=1", {}, "/apps/berthkeeper/containers?a=1"},
      {"//evil.example/apps/berthkeeper/", {}, "/apps/berthkeeper/"},
      {"/other/page", {}, "/apps/berthkeeper/"},
      {"/apps/berthkeeper/api/containers", {}, "/apps/berthkeeper/"},
      {"/apps/berthkeeper/x/api/y", {}, "/apps/berthkeeper/"},
      {"/apps/berthkeeper/term", {{"Upgrade", " WebSocket "}}, "/apps/berthkeeper/"},
  };
  for (const auto& c : cases) {
    auto r = bk::testing::MakeRequest("GET", c.target, c.headers);
    EXPECT_EQ(authReturnURI(r, "/apps/berthkeeper/"), c.want) << c.target;
  }
  // With the base "/", a path that a browser would read as another host.
  EXPECT_EQ(authReturnURI(bk::testing::MakeRequest("GET", "/\\evil.example/x"), "/"), "/");
  EXPECT_EQ(authReturnURI(bk::testing::MakeRequest("GET", "//evil.example/x"), "/"), "/");
  EXPECT_EQ(authReturnURI(bk::testing::MakeRequest("GET", "/page?x=1"), "/"), "/page?x=1");
}

TEST(AuthHelpersTest, BrowserNavigationAndAbsoluteURLs) {
  using bk::testing::MakeRequest;
  // Navigation means GET or HEAD, with Sec-Fetch-Mode absent or "navigate" in any case, not under
  // "/api" and not a websocket upgrade; absolute means an http or https scheme in any case
  // followed by a host.
  EXPECT_TRUE(isBrowserNavigation(MakeRequest("GET", "/x")));
  EXPECT_TRUE(isBrowserNavigation(MakeRequest("HEAD", "/x", {{"Sec-Fetch-Mode", "NAVIGATE"}})));
  EXPECT_FALSE(isBrowserNavigation(MakeRequest("GET", "/x", {{"Sec-Fetch-Mode", "cors"}})));
  EXPECT_FALSE(isBrowserNavigation(MakeRequest("POST", "/x")));
  EXPECT_FALSE(isBrowserNavigation(MakeRequest("GET", "/api")));
  EXPECT_FALSE(isBrowserNavigation(MakeRequest("GET", "/x", {{"Upgrade", "websocket"}})));
  EXPECT_TRUE(isAbsoluteURL("https://luci.lan/cgi"));
  EXPECT_TRUE(isAbsoluteURL("HTTP://luci.lan"));
  EXPECT_FALSE(isAbsoluteURL("/cgi-bin/luci"));
  EXPECT_FALSE(isAbsoluteURL("ftp://luci.lan/"));
  EXPECT_FALSE(isAbsoluteURL("http:///path"));
}

TEST(UbusValidatorTest, OnlyALoginSessionCounts) {
  // Only a JSON object whose "values" object holds a non-blank string username counts as a login.
  struct Case {
    const char* answer;
    bool login;
  } cases[] = {
      {R"({"values":{"username":"root","token":"x"}})", true},
      {R"({"values":{}})", false},  // the anonymous session
      {R"({"values":{"username":""}})", false},
      {R"({"values":{"username":"  "}})", false},
      {R"({"values":{"username":7}})", false},
      {R"({"values":[]})", false},
      {R"({"username":"root"})", false},
      {R"({})", false},
      {R"([])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionHasLogin(c.answer), c.login) << c.answer;
}

TEST(UbusValidatorTest, RunsTheSessionCallAndNeedsALogin) {
  bk::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  // Each script stands in for the ubus binary, which the validator runs with the session call.
  auto write_script = [&](const std::string& name, const std::string& body) {
    return bk::testing::WriteScript(tmp / name, body);
  };
  // Prints an object only for the exact command line with the session id.
  auto ok = write_script("ubus-ok", "[ \"$1 $2 $3 $4\" = 'call session get {\"ubus_rpc_session\":\"abc\"}' ] && "
                                    "echo '{\"values\":{\"username\":\"root\"}}'\n");
  // Claims a login for any id, and notes that it was asked.
  auto anon = write_script("ubus-anon", "touch \"$0.asked\"; echo '{\"values\":{\"username\":\"root\"}}'\n");
  auto text = write_script("ubus-text", "echo 'not json'\n");
  auto fail = write_script("ubus-fail", "echo '{}'; exit 4\n");
  auto slow = write_script("ubus-slow", "exec sleep 10\n");
  auto ctx = Context::Background();
  // The ok script matches only the id "abc", so the padded id is trimmed before the call; another
  // id or a blank one yields no login.
  EXPECT_TRUE(UbusSessionValidator(ok).ValidateOpenWrtSession(ctx, " abc "));
  EXPECT_FALSE(UbusSessionValidator(ok).ValidateOpenWrtSession(ctx, "other"));
  EXPECT_FALSE(UbusSessionValidator(ok).ValidateOpenWrtSession(ctx, "  "));
  // The anonymous session is refused without running the command at all, shown by the missing
  // ".asked" marker.
  EXPECT_FALSE(UbusSessionValidator(anon).ValidateOpenWrtSession(ctx, std::string(kAnonymousSession)));
  EXPECT_FALSE(std::filesystem::exists(anon + ".asked"));
  // Non-JSON output, a non-zero exit even with JSON printed, and a missing binary each count as no
  // login.
  EXPECT_FALSE(UbusSessionValidator(text).ValidateOpenWrtSession(ctx, "abc"));
  EXPECT_FALSE(UbusSessionValidator(fail).ValidateOpenWrtSession(ctx, "abc"));
  EXPECT_FALSE(UbusSessionValidator(dir + "/missing").ValidateOpenWrtSession(ctx, "abc"));
  auto start = std::chrono::steady_clock::now();
  // The time limit is a parameter (2 seconds by default).
  EXPECT_FALSE(UbusSessionValidator(slow, std::string(kDefaultAclGroup), std::chrono::milliseconds(100))
                   .ValidateOpenWrtSession(ctx, "abc"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace bk::auth
