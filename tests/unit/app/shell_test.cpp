// The application shell: options, base paths, the envelope, event framing
// and the front-end fallback rule.
#include <cstdlib>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "app/app.h"
#include "http/envelope.h"
#include "handlers/common.h"
#include "http/event_stream.h"
#include "http/request.h"
#include "base/strings.h"
#include "routes/routes.h"
#include "support/recorder.h"

namespace bk {
namespace {

using bk::testing::MakeRequest;
using bk::testing::Recorder;

// Every input that is not a plain run of decimal digits in 1..4294967295 falls back to the default
// 7. That covers zero, signs, surrounding spaces, letters, and 4294967296, which is one past the
// uint32 range.
TEST(ShellTest, ParseUintQuery) {
  struct Case { std::string in; uint32_t want; } cases[] = {
      {"25", 25}, {"4294967295", 4294967295u}, {"0", 7}, {"-1", 7}, {"", 7},
      {"1a", 7}, {" 5", 7}, {"5 ", 7}, {"4294967296", 7}, {"+5", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::parseUintQuery(c.in, 7), c.want) << c.in;
}

TEST(ShellTest, NormalizeBasePath) {
  // Normalising trims spaces and ensures a leading and a trailing slash, but keeps inner doubled
  // slashes. An empty or blank value becomes "/".
  struct Case { std::string in, want; } cases[] = {
      {"", "/"}, {" / ", "/"}, {" apps/x ", "/apps/x/"}, {"/a//b", "/a//b/"}, {"/a/", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(berthkeeper::NormalizeBasePath(c.in), c.want) << c.in;
  // FirstNonEmpty skips entries that are empty after trimming, even one of a space and a no-break
  // space, and returns the first survivor trimmed.
  EXPECT_EQ(str::FirstNonEmpty({"", " \u00a0", " x "}), "x");
}

TEST(ShellTest, EnvelopeWriters) {
  struct Case { std::function<void(http::Exchange&)> write; int status; std::string body; } cases[] = {
      {[](http::Exchange& x) { api::Success(x); }, 200, R"({"code":200,"message":"success"})"},
      {[](http::Exchange& x) { api::Success(x, boost::json::value(nullptr)); }, 200,
       R"({"code":200,"message":"success","data":null})"},
      {[](http::Exchange& x) { api::Success(x, boost::json::array{}); }, 200,
       R"({"code":200,"message":"success","data":[]})"},
      {[](http::Exchange& x) { api::Error(x, 500, nullptr); }, 500, R"({"code":500,"message":"request failed"})"},
      {[](http::Exchange& x) { api::Error(x, 400, bk::Error("bad <input>")); }, 400,
       R"({"code":400,"message":"bad \u003cinput\u003e"})"},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest("GET", "/");
    Recorder rec;
    // The exchange wraps the request and the recorder, so every write lands in rec for inspection.
    http::Exchange x(req, rec);
    c.write(x);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    // Success and error writers all set the same JSON content type.
    EXPECT_EQ(rec.GetHeader("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ShellTest, EventStreamFraming) {
  auto req = MakeRequest("GET", "/");
  Recorder rec;
  http::Exchange x(req, rec);
  // Constructing the stream alone writes the 200 status and the event-stream headers, before any
  // event is sent.
  http::EventStream stream(x);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.GetHeader("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.GetHeader("Cache-Control"), "no-store");
  EXPECT_EQ(rec.GetHeader("Connection"), "keep-alive");
  EXPECT_EQ(rec.GetHeader("X-Accel-Buffering"), "no");
  // The newline in the string is JSON-escaped, so the data stays on one line and the framing
  // holds.
  stream.Send("log", boost::json::value("two\nlines"));
  stream.SendError("gone");
  // Each event is an event line, a data line and a blank line. SendError wraps its text in a
  // message object.
  EXPECT_EQ(rec.body, "event: log\ndata: \"two\\nlines\"\n\nevent: error\ndata: {\"message\":\"gone\"}\n\n");
  // Send and SendError each flush at once: two events, two flushes.
  EXPECT_EQ(rec.flushes, 2);

  Recorder pull;
  http::Exchange y(req, pull);
  // Passing true leaves out the X-Accel-Buffering header. The same request can back a second
  // exchange with its own recorder.
  http::EventStream pull_stream(y, true);
  EXPECT_EQ(pull.GetHeader("X-Accel-Buffering"), "");
}

// Added events wait for Flush and go out as one write; a batch that grows
// past its limit goes out by itself.
TEST(ShellTest, EventStreamBatches) {
  auto req = MakeRequest("GET", "/");
  Recorder rec;
  http::Exchange x(req, rec);
  http::EventStream stream(x);
  // AddJSON takes JSON text as it stands and Add takes a value. Both only gather, so nothing is
  // written yet.
  ASSERT_TRUE(stream.AddJSON("log", R"({"line":"a"})"));
  ASSERT_TRUE(stream.Add("log", boost::json::value("b")));
  EXPECT_EQ(rec.writes, 0);
  ASSERT_TRUE(stream.Flush());
  EXPECT_EQ(rec.body, "event: log\ndata: {\"line\":\"a\"}\n\nevent: log\ndata: \"b\"\n\n");
  EXPECT_EQ(rec.writes, 1);
  ASSERT_TRUE(stream.Flush());  // nothing gathered: nothing written
  EXPECT_EQ(rec.writes, 1);

  std::string line(1000, 'x');
  size_t added = 0;
  // Keeps adding 1000-byte events until the batch passes its limit and goes out on its own,
  // raising writes from 1 to 2.
  while (rec.writes == 1) {
    ASSERT_TRUE(stream.AddJSON("log", line));
    ++added;
  }
  // The expected count is how many events of about 1020 framed bytes fit in kMaxBatch, plus the
  // one that pushes the batch over.
  EXPECT_EQ(added, http::EventStream::kMaxBatch / (line.size() + 20) + 1);

  // A gone client shows at the next write; from then on every call fails.
  rec.gone = true;
  // Adding only gathers, so the departed client is not noticed yet and the call succeeds.
  EXPECT_TRUE(stream.AddJSON("log", "1"));
  // Flush makes the first write after the client left and reports the failure. Later Add and Send
  // calls fail at once.
  EXPECT_FALSE(stream.Flush());
  EXPECT_FALSE(stream.AddJSON("log", "2"));
  EXPECT_FALSE(stream.Send("log", boost::json::value(1)));
}

TEST(ShellTest, IsFrontendPath) {
  // Under base "/apps/berthkeeper/", a path is front-end unless its first segment after the base
  // is exactly "api". "apix" stays front-end, and so does the base without its slash. A sibling
  // such as "berthkeeperx" is not front-end. Under base "/", only a leading "/api" segment is
  // excluded, so "/x/api/y" stays front-end.
  struct Case { std::string path, base; bool want; } cases[] = {
      {"/apps/berthkeeper/containers/abc", "/apps/berthkeeper/", true},
      {"/apps/berthkeeper", "/apps/berthkeeper/", true},
      {"/apps/berthkeeper/api", "/apps/berthkeeper/", false},
      {"/apps/berthkeeper/api/nope", "/apps/berthkeeper/", false},
      {"/apps/berthkeeper/apix", "/apps/berthkeeper/", true},
      {"/apps/berthkeeperx", "/apps/berthkeeper/", false},
      {"/other", "/apps/berthkeeper/", false},
      {"/", "/", true},
      {"/api", "/", false},
      {"/api/x", "/", false},
      {"/x/api/y", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::isFrontendPath(c.path, c.base), c.want) << c.path;
}

TEST(ShellTest, OptionsFromEnv) {
  // Clearing every variable first makes the defaults below independent of the test's environment.
  for (const char* v : {"BERTH_KEEPER_ADDR", "BERTH_KEEPER_BASE_PATH", "BERTH_KEEPER_STATIC_ROOT",
                        "BERTH_KEEPER_DATA_DIR", "BERTH_KEEPER_PLATFORM", "BERTH_KEEPER_AUTH_MODE",
                        "QUORVIK_AUTH_PROVIDER", "BERTH_KEEPER_OPENWRT_AUTH_COOKIE", "QUORVIK_OPENWRT_AUTH_COOKIE",
                        "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE", "QUORVIK_OPENWRT_AUTH_BRIDGE"})
    ::unsetenv(v);
  auto o = berthkeeper::OptionsFromEnv();
  EXPECT_EQ(o.Addr, "0.0.0.0:8192");
  EXPECT_EQ(o.BasePath, "/apps/berthkeeper/");
  EXPECT_EQ(o.StaticRoot, "frontend/dist");
  EXPECT_EQ(o.DataDir, "");
  // A record made by hand gets the same defaults; normalised options stay.
  berthkeeper::Options empty = berthkeeper::Normalized({});
  EXPECT_EQ(empty.Addr, o.Addr);
  EXPECT_EQ(empty.BasePath, o.BasePath);
  EXPECT_EQ(empty.StaticRoot, o.StaticRoot);
  EXPECT_EQ(o.AuthMode, "");
  EXPECT_FALSE(o.OpenWrtAuth);

  ::setenv("BERTH_KEEPER_BASE_PATH", "  ui  ", 1);
  ::setenv("BERTH_KEEPER_AUTH_MODE", "   ", 1);
  ::setenv("QUORVIK_AUTH_PROVIDER", "OpenWrt", 1);
  ::setenv("BERTH_KEEPER_OPENWRT_AUTH_COOKIE", " ", 1);
  ::setenv("QUORVIK_OPENWRT_AUTH_COOKIE", "sid2", 1);
  ::setenv("BERTH_KEEPER_OPENWRT_AUTH_BRIDGE", "/b1", 1);
  ::setenv("QUORVIK_OPENWRT_AUTH_BRIDGE", "/b2", 1);
  ::setenv("BERTH_KEEPER_DATA_DIR", " /data ", 1);
  // "  ui  " becomes "/ui/". The blank auth mode and cookie fall through to the QUORVIK values.
  // The non-empty BERTH_KEEPER bridge wins over QUORVIK's. The data dir is trimmed.
  o = berthkeeper::OptionsFromEnv();
  EXPECT_EQ(o.BasePath, "/ui/");
  EXPECT_EQ(o.AuthMode, "OpenWrt");
  // With auth mode "OpenWrt" the OpenWrt auth settings are present and enabled; with no variables
  // set they were absent.
  ASSERT_TRUE(o.OpenWrtAuth);
  EXPECT_TRUE(o.OpenWrtAuth->Enabled);
  EXPECT_EQ(o.OpenWrtAuth->CookieName, "sid2");
  EXPECT_EQ(o.OpenWrtAuth->BridgePath, "/b1");
  EXPECT_EQ(o.DataDir, "/data");
  // Normalising options that are already normalised changes nothing.
  auto again = berthkeeper::Normalized(o);
  EXPECT_EQ(again.BasePath, o.BasePath);
  EXPECT_EQ(again.DataDir, o.DataDir);
  // Unsets what this test set, so later tests see a clean environment.
  for (const char* v : {"BERTH_KEEPER_BASE_PATH", "BERTH_KEEPER_AUTH_MODE", "QUORVIK_AUTH_PROVIDER",
                        "BERTH_KEEPER_OPENWRT_AUTH_COOKIE", "QUORVIK_OPENWRT_AUTH_COOKIE",
                        "BERTH_KEEPER_OPENWRT_AUTH_BRIDGE", "QUORVIK_OPENWRT_AUTH_BRIDGE", "BERTH_KEEPER_DATA_DIR"})
    ::unsetenv(v);
}

}  // namespace
}  // namespace bk
