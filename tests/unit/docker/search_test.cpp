// Image search: the accelerator's mirrors, Docker Hub and the Engine as
// loopback servers, and the helpers that pick and address the mirrors.
#include "services/docker/search.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_engine.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace bk::docker {
namespace {

using bk::testing::FakeEngine;
using bk::testing::FakeRequest;
using bk::testing::EngineEnv;
using bk::testing::ScopedEnv;
using bk::testing::Answer;
using bk::testing::LoopbackServer;
using bk::testing::ServedRequest;

// The accelerator host for the helper tests. A URL whose host is this host, or one of its
// subdomains, counts as an accelerator mirror.
constexpr const char* kHost = "registry.ulvane.internal";

// Gives the same JSON text the API writes, for any type that has a value_from conversion.
std::string JSON(const auto& v) { return json::Marshal(boost::json::value_from(v)); }

// ---- helpers ----

TEST(SearchHelpersTest, WhichMirrorsAreTheAccelerators) {
  struct Case {
    std::string url, env;
    bool want;
  };
  // Hosts are compared case-sensitively, and a lookalike suffix or prefix does not count. A URL
  // without a scheme, or one that cannot be parsed, counts only when it equals the environment's
  // mirror once spaces and trailing slashes are trimmed from both.
  std::vector<Case> cases = {
      {"https://registry.ulvane.internal:5443", "", true},
      {"https://registry.ulvane.internal", "", true},
      {"https://eu.registry.ulvane.internal:5443/", "", true},
      {"https://xregistry.ulvane.internal", "", false},
      {"https://Registry.Ulvane.Internal:5443", "", false},
      {"https://registry.ulvane.internal.evil.example", "", false},
      {"https://mirror.example", "", false},
      {"registry.ulvane.internal:5443", "", false},
      {"mirror.local", "mirror.local/", true},
      {"http://10.0.0.1:5000/", " http://10.0.0.1:5000// ", true},
      {"http://10.0.0.1:5000", "http://10.0.0.2:5000", false},
      {"http://[bad", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::isUlvaneMirror(c.url, c.env, kHost), c.want) << c.url << " env=" << c.env;
  }
}

TEST(SearchHelpersTest, DedupeKeepsFirstAppearance) {
  // Entries are trimmed of spaces and trailing slashes, and blank ones are dropped. Only
  // accelerator mirrors are kept, matched by host or by the environment value, and the first
  // spelling of each wins.
  auto got = internal::dedupeUlvaneMirrors({" https://mirror.example:5000/ ", "https://other.example",
                                            "https://registry.ulvane.internal:5443", "", "  ",
                                            "https://mirror.example:5000", "https://registry.ulvane.internal:5443//"},
                                           "https://mirror.example:5000/", kHost);
  // other.example is dropped, and the two spellings of each 5443 and 5000 mirror collapse into
  // one.
  EXPECT_EQ(got, (std::vector<std::string>{"https://mirror.example:5000", "https://registry.ulvane.internal:5443"}));
}

TEST(SearchHelpersTest, MirrorSearchURL) {
  struct Case {
    std::string mirror, want, error;
  };
  // The endpoint adds /v2/search/repositories/ to the mirror's path with its slashes trimmed. The
  // mirror's own query is merged with page, page_size and query, replacing old values, and
  // parameters are sorted by name. Spaces encode as '+' and '/' as %2F, the scheme is lowercased,
  // and a value without a scheme and host is rejected.
  std::vector<Case> cases = {
      {"https://registry.ulvane.internal:5443",
       "https://registry.ulvane.internal:5443/v2/search/repositories/?page=2&page_size=10&query=nginx+web%2Fx", ""},
      {" http://m.example/prefix// ", "http://m.example/prefix/v2/search/repositories/?page=2&page_size=10&query=nginx+web%2Fx",
       ""},
      {"https://m.example/?token=a+b&query=old&b=1&page=9",
       "https://m.example/v2/search/repositories/?b=1&page=2&page_size=10&query=nginx+web%2Fx&token=a+b", ""},
      {"HTTPS://user@m.example:443", "https://user@m.example:443/v2/search/repositories/?page=2&page_size=10&query=nginx+web%2Fx",
       ""},
      {"mirror.local", "", "invalid registry mirror URL \"mirror.local\""},
      {"mirror.local:5000", "", "invalid registry mirror URL \"mirror.local:5000\""},
      {"/just/a/path", "", "invalid registry mirror URL \"/just/a/path\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror);
    auto got = internal::registrySearchEndpoint(c.mirror, "nginx web/x", 2, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // An IP and port without a scheme already fails in the URL parser. So the message carries the
  // parse prefix instead of the invalid-mirror text.
  auto bad = internal::registrySearchEndpoint("127.0.0.1:5000", "x", 1, 25);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parse \"127.0.0.1:5000\": ")) << bad.error().message;
}

TEST(SearchHelpersTest, MapsARegistryAnswer) {
  // The description is short_description, or description when that is empty. Missing fields become
  // empty or zero, and a null entry becomes an all-default result. total comes from count, while
  // page, size and source come from the caller. The 10-billion pull count survives beyond 32 bits.
  auto page = internal::mapDockerHubSearchResponse(
      R"({"count":1234,"next":"x","results":[)"
      R"({"repo_name":"library/nginx","name":"nginx","short_description":"","description":"Web server",)"
      R"("pull_count":10000000000,"star_count":19000,"is_official":true,"is_automated":false,"last_updated":"2026-01-02"},)"
      R"({"repo_name":"me/app","short_description":"short","description":"long"},null]})",
      3, 10, "ulvane");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(JSON(*page),
            R"({"results":[{"name":"nginx","description":"Web server","official":true,"automated":false,)"
            R"("stars":19000,"pulls":10000000000,"lastUpdated":"2026-01-02","source":"ulvane"},)"
            R"({"name":"me/app","description":"short","official":false,"automated":false,"stars":0,"pulls":0,)"
            R"("lastUpdated":"","source":"ulvane"},{"name":"","description":"","official":false,"automated":false,)"
            R"("stars":0,"pulls":0,"lastUpdated":"","source":"ulvane"}],"page":3,"pageSize":10,"total":1234,)"
            R"("source":"ulvane"})");

  // A null results list gives an empty array, not an error.
  auto none = internal::mapDockerHubSearchResponse(R"({"count":0,"results":null})", 1, 25, "dockerhub");
  ASSERT_TRUE(none);
  EXPECT_EQ(JSON(*none), R"({"results":[],"page":1,"pageSize":25,"total":0,"source":"dockerhub"})");

  // Wrong field types, a body that is not an object and truncated JSON are all errors, not empty
  // pages.
  for (std::string bad : {R"({"count":"many"})", R"({"results":{}})", R"({"results":[{"star_count":"x"}]})",
                          R"([1])", R"({"count":1,"results":[)"}) {
    EXPECT_FALSE(internal::mapDockerHubSearchResponse(bad, 1, 25, "dockerhub")) << bad;
  }
}

// ---- the search ----

// A registry search service: answers with a fixed page, or fails.
struct Registry {
  explicit Registry(std::string name) : name(std::move(name)) {}
  std::string name;
  int status = 200;
  std::mutex mu;
  // status is read under mu because Fail changes it from the test thread while the server thread
  // may be answering.
  LoopbackServer server{[this](const ServedRequest&) {
    std::lock_guard lock(mu);
    if (status != 200) return Answer(status, R"({"message":"nope"})");
    // The single result is named after the registry, so a test can tell which source answered.
    return Answer(200, R"({"count":1,"results":[{"repo_name":")" + name + R"(/app"}]})");
  }};
  void Fail(int s) {
    std::lock_guard lock(mu);
    status = s;
  }
  // Every target in arrival order. A test takes the size before a case and subtracts it
  // afterwards.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.target);
    return out;
  }
};

// The Engine: its registry mirrors in /info and its own search. The test
// thread changes the answers while the fake's thread may still be sending
// the previous one, so the handler answers from a copy taken under mu.
struct Engine {
  void SetMirrors(std::vector<std::string> m) {
    std::lock_guard lock(mu);
    mirrors = std::move(m);
  }
  void SetSearch(std::string answer) {
    std::lock_guard lock(mu);
    search = std::move(answer);
  }

  std::mutex mu;
  std::vector<std::string> mirrors;  // guarded by mu
  std::string search = FakeEngine::Answer(200, R"([{"name":"busybox","description":"tiny","is_official":true,)"
                                               R"("is_automated":false,"star_count":3000}])");  // guarded by mu
  // Answers the ping, /info with the current mirror list under RegistryConfig.Mirrors, and image
  // search with the stored answer. Any other path gets a 404.
  FakeEngine engine{[this](const FakeRequest& r, int fd) {
    // The pong names version 1.41, matching the /v1.41 prefixes checked below.
    if (r.target == "/_ping") return FakeEngine::Write(fd, FakeEngine::Pong());
    if (r.target.starts_with("/v1.41/info")) {
      boost::json::array list;
      {
        std::lock_guard lock(mu);
        for (const auto& m : mirrors) list.emplace_back(m);
      }
      boost::json::object reg{{"Mirrors", list}};
      return FakeEngine::Write(fd, FakeEngine::Answer(200, json::Marshal(boost::json::object{{"RegistryConfig", reg}})));
    }
    if (r.target.starts_with("/v1.41/images/search")) {
      std::string answer;
      {
        std::lock_guard lock(mu);
        answer = search;
      }
      return FakeEngine::Write(fd, answer);
    }
    FakeEngine::Write(fd, FakeEngine::Answer(404, R"({"message":"page not found"})"));
  }};
  // Declared after engine because members initialise in declaration order, and this one needs
  // engine.Host().
  EngineEnv env{engine.Host()};

  std::vector<std::string> Searches() {
    std::vector<std::string> out;
    for (const auto& r : engine.Requests()) {
      if (r.target.starts_with("/v1.41/images/search")) out.push_back(r.target);
    }
    return out;
  }
};

// The registries and the Engine live for the whole test, so requests pile up across the cases of
// one test.
class SearchTest : public ::testing::Test {
 protected:
  // Mirrors on 127.0.0.1 count as the accelerator's.
  ImageSearch Search() {
    // Each call builds a fresh ImageSearch over a client with a 5 s timeout.
    net::HTTPClientOptions opts;
    opts.timeout = std::chrono::seconds(5);
    SearchConfig cfg;
    cfg.UlvaneRegistryHost = "127.0.0.1";
    cfg.DockerHubURL = hub.server.URL();
    return ImageSearch(std::make_shared<net::HTTPClient>(opts), cfg);
  }
  Result<ImageSearchResponse> Run(std::string_view query, int64_t page = 1, int64_t size = 25) {
    return Search().SearchImages(Context::Background(), query, page, size);
  }

  Registry hub{"hub"};
  Registry mirror_a{"a"};
  Registry mirror_b{"b"};
  Engine engine;
  // The mirror variable is unset for every test. Cases set it again in a narrower scope.
  ScopedEnv env{kUlvaneMirrorEnv, nullptr};
};

TEST_F(SearchTest, BlankQueryAsksNoSource) {
  // A blank query returns an empty dockerhub page with default paging, even when asked for page 0
  // and size 500, and contacts no server.
  auto res = Run("   ", 0, 500);
  ASSERT_TRUE(res);
  EXPECT_EQ(JSON(*res), R"({"results":[],"page":1,"pageSize":25,"total":0,"source":"dockerhub"})");
  EXPECT_TRUE(hub.Targets().empty());
  EXPECT_TRUE(engine.engine.Requests().empty());
}

TEST_F(SearchTest, PageRules) {
  struct Case {
    int64_t page, size, want_page, want_size;
  };
  // A page below 1 becomes 1, and a size outside 1..100 becomes 25. So -3/101 gives 1/25 and 1/-1
  // gives 1/25, while 2/100 and 5/1 are kept.
  std::vector<Case> cases = {{0, 0, 1, 25}, {-3, 101, 1, 25}, {2, 100, 2, 100}, {5, 1, 5, 1}, {1, -1, 1, 25}};
  for (const auto& c : cases) {
    auto res = Run(" nginx ", c.page, c.size);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->Page, c.want_page);
    EXPECT_EQ(res->PageSize, c.want_size);
    // The query is trimmed before it is sent, so " nginx " arrives as query=nginx.
    EXPECT_EQ(hub.Targets().back(), "/v2/search/repositories/?page=" + std::to_string(c.want_page) +
                                        "&page_size=" + std::to_string(c.want_size) + "&query=nginx");
  }
}

TEST_F(SearchTest, WithoutMirrorsDockerHubIsFirst) {
  auto res = Run("app");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Source, "dockerhub");
  EXPECT_EQ(res->Results.at(0).Name, "hub/app");
  EXPECT_EQ(res->Message, "");
  // Docker Hub is asked for JSON explicitly.
  EXPECT_EQ(hub.server.Requests().at(0).Header("Accept"), "application/json");
  // Docker Hub answered, so the Engine's own search is never used.
  EXPECT_TRUE(engine.Searches().empty());
}

TEST_F(SearchTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::string env;                  // the environment's mirror; "A" and "B" name the test mirrors
    std::vector<std::string> engine;  // the Engine's mirrors
    std::vector<int> fail;            // statuses of a, b, hub (200: answers)
    bool engine_fails;
    std::string source, first_name, message;
    std::vector<size_t> asked;  // requests to a, b, hub
    std::string error;
  };
  // The mirror URLs exist only once the servers run, so the cases name them A and B.
  std::string a = mirror_a.server.URL(), b = mirror_b.server.URL();
  std::vector<Case> cases = {
      {"the environment's mirror answers", "A/", {}, {200, 200, 200}, false, "ulvane", "a/app", "", {1, 0, 0}, ""},
      {"the same mirror from the environment and the Engine is asked once", "A/", {"A", "B"}, {500, 200, 200}, false,
       "ulvane", "b/app", "", {1, 1, 0}, ""},
      {"mirror fails, Docker Hub answers", "", {"A"}, {404, 200, 200}, false, "dockerhub", "hub/app", "", {1, 0, 1},
       ""},
      {"mirror and Docker Hub fail, the Engine answers", "", {"A"}, {500, 200, 503}, false, "docker-client",
       "busybox",
       "Primary registry search failed; returned Docker client fallback results. Ulvane mirror A failed: registry "
       "search returned HTTP 500; Docker Hub search failed: registry search returned HTTP 503",
       {1, 0, 1}, ""},
      {"every source fails", "", {"A", "B"}, {500, 404, 500}, true, "", "", "", {1, 1, 1},
       "image registry search failed: Ulvane mirror A failed: registry search returned HTTP 500; Ulvane mirror B "
       "failed: registry search returned HTTP 404; Docker Hub search failed: registry search returned HTTP 500; "
       "Docker client fallback failed: Error response from daemon: Get \"https://index.docker.io/v1/search\": "
       "dial tcp: lookup index.docker.io: no such host"},
      {"a bare host name in the environment", "mirror.local", {}, {200, 200, 500}, false, "docker-client", "busybox",
       "Primary registry search failed; returned Docker client fallback results. Ulvane mirror mirror.local failed: "
       "invalid registry mirror URL \"mirror.local\"; Docker Hub search failed: registry search returned HTTP 500",
       {0, 0, 1}, ""},
  };
  // Puts the run-time URLs into the expected messages in place of A and B.
  auto expand = [&](std::string s) {
    s = str::ReplaceAll(s, "mirror A", "mirror " + a);
    s = str::ReplaceAll(s, "mirror B", "mirror " + b);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry* regs[] = {&mirror_a, &mirror_b, &hub};
    size_t before[3];
    // Failures are reset and request counts taken before each case, because the servers outlive
    // the cases.
    for (int i = 0; i < 3; ++i) {
      regs[i]->Fail(c.fail[i]);
      before[i] = regs[i]->Targets().size();
    }
    // "A/" stands for mirror a with a trailing slash. It must still be recognised as the same
    // mirror as the Engine's plain spelling, so a is asked once.
    std::string env = c.env == "A/" ? a + "/" : c.env;
    // An empty setting unsets the variable rather than setting it to an empty string.
    ScopedEnv mirror_env(kUlvaneMirrorEnv, env.empty() ? nullptr : env.c_str());
    std::vector<std::string> mirrors;
    for (const auto& m : c.engine) mirrors.push_back(m == "A" ? a : b);
    engine.SetMirrors(mirrors);
    // In the failing case, the 500 body's message reappears in the final error after "Error
    // response from daemon: ".
    engine.SetSearch(c.engine_fails
                         ? FakeEngine::Answer(500, R"({"message":"Get \"https://index.docker.io/v1/search\": dial tcp: )"
                                                   R"(lookup index.docker.io: no such host"})")
                         : FakeEngine::Answer(200, R"([{"name":"busybox","description":"tiny","is_official":true,)"
                                                   R"("star_count":3000}])"));
    auto res = Run("app");
    // Sources are tried in order: the environment's mirror, the Engine's accelerator mirrors, then
    // Docker Hub. Each failure adds a "; "-joined part to the message. A malformed mirror is never
    // contacted.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(regs[i]->Targets().size() - before[i], c.asked[i]) << "source " << i;
    if (!c.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, expand(c.error));
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->Source, c.source);
    EXPECT_EQ(res->Results.at(0).Name, c.first_name);
    EXPECT_EQ(res->Message, expand(c.message));
    // The Engine's search is the last resort, tried only after every registry source has failed.
    if (c.source == "docker-client") {
      EXPECT_EQ(res->Page, 1);
      // Error is the message without its leading summary sentence, that is, the text after the
      // first ". ".
      EXPECT_EQ(res->Error, expand(c.message.substr(c.message.find(". ") + 2)));
      EXPECT_EQ(JSON(res->Results[0]), R"({"name":"busybox","description":"tiny","official":true,"automated":false,)"
                                       R"("stars":3000,"pulls":0,"lastUpdated":"","source":"docker-client"})");
      // The fallback sends the query as term, with limit 25, the page size used here.
      EXPECT_EQ(engine.Searches().back(), "/v1.41/images/search?term=app&limit=25");
    } else {
      EXPECT_EQ(res->Error, "");
    }
  }
}

TEST_F(SearchTest, MirrorsOfOtherRegistriesAreNotAsked) {
  // Only the Engine mirrors that pass the accelerator test are returned. mirror.example is
  // skipped, and mirror_a is kept because its host is 127.0.0.1.
  engine.SetMirrors({"https://mirror.example", mirror_a.server.URL()});
  auto search = Search();
  EXPECT_EQ(search.ulvaneSearchMirrors(Context::Background()), std::vector<std::string>{mirror_a.server.URL()});
}

}  // namespace
}  // namespace bk::docker
