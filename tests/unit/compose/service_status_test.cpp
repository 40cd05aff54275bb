/*
 * Tests parsing of docker compose ps output into Service records. The output may be a JSON array
 * or one object per line; blank and unparsable lines are skipped. Raw states are reduced to a
 * small set of words, the services' states are combined into one project status, and loose field
 * readers turn numbers, strings and booleans into the text or integer the caller asks for.
 */
#include "services/compose/service_status.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"

namespace bk::compose {
namespace {

TEST(ParseTest, ArrayAndLinesGiveTheSameServices) {
  // The second entry uses the other keys, Name, Status and ContainerID, and a capitalised Health.
  // Both inputs must give identical JSON. "Up 3 minutes" becomes status running, RawStatus keeps
  // the raw text, and Health is lower-cased.
  const std::string array =
      R"([{"Service":"web","State":"running","ID":"1"},{"Name":"p-db-1","Status":"Up 3 minutes","ContainerID":"2","Health":"Healthy"}])";
  const std::string lines =
      "{\"Service\":\"web\",\"State\":\"running\",\"ID\":\"1\"}\n\n  not json\n"
      "{\"Name\":\"p-db-1\",\"Status\":\"Up 3 minutes\",\"ContainerID\":\"2\",\"Health\":\"Healthy\"}\r\n";
  auto a = parseComposeServices(array);
  auto b = parseComposeServices(lines);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json::Marshal(boost::json::value_from(a[i])), json::Marshal(boost::json::value_from(b[i])));
  }
  EXPECT_EQ(a[1].Name, "p-db-1");
  EXPECT_EQ(a[1].Status, "running");
  EXPECT_EQ(a[1].RawStatus, "Up 3 minutes");
  EXPECT_EQ(a[1].ContainerID, "2");
  EXPECT_EQ(a[1].Health, "healthy");
  EXPECT_TRUE(parseComposeServices("").empty());
  EXPECT_TRUE(parseComposeServices("[not json").empty());
  // A lone object with no state gives status "unknown" and an empty RawStatus.
  auto unknown = parseComposeServices(R"({"Service":"x"})");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Status, "unknown");
  EXPECT_EQ(unknown[0].RawStatus, "");
}

TEST(ParseTest, NormalizeServiceStatus) {
  // Only the start of the trimmed text counts, in any case. "Up" means running even when
  // "(Paused)" follows, the counts and times after "Exited" or "Restarting" are ignored, and blank
  // text stays blank.
  std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"  ", ""},
      {"running", "running"},  {"Up 2 hours", "running"},  {"UP", "running"},
      {"Exited (137) 5 seconds ago", "exited"}, {"paused", "paused"}, {"Up 1 minute (Paused)", "running"},
      {"Restarting (1) 2s ago", "restarting"}, {"created", "created"}, {"dead", "dead"},
      {" Removing ", "removing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::normalizeServiceStatus(in), want) << in;
}

TEST(ParseTest, AggregateStatus) {
  auto svc = [](std::vector<std::string> states) {
    std::vector<Service> out;
    for (auto& s : states) {
      Service v;
      v.Name = "x";
      v.Status = s;
      out.push_back(v);
    }
    return out;
  };
  // No services means stopped. All running, in any case, means running; some running means
  // partial. Only exited or stopped services give exited. Anything else, such as created, paused
  // or unknown, gives stopped.
  std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "stopped"},
      {{"running", "RUNNING"}, "running"},
      {{"running", "running", "exited"}, "partial"},
      {{"exited", "stopped"}, "exited"},
      {{"exited", "created"}, "stopped"},
      {{"created"}, "stopped"},
      {{"paused", "unknown"}, "stopped"},
  };
  for (const auto& [states, want] : cases) EXPECT_EQ(aggregateStatus(svc(states)), want);
}

TEST(ParseTest, FieldReaders) {
  auto doc = json::Parse(
      R"({"s":" a ","n":137,"f":1.5,"w":2.0,"neg":-3.9,"b":true,"nul":null,"str":" 42 ","bad":"x","arr":[1]})");
  ASSERT_TRUE(doc);
  const auto& o = doc->as_object();
  EXPECT_EQ(internal::stringField(o, "s"), " a ");
  EXPECT_EQ(internal::stringField(o, "n"), "137");
  EXPECT_EQ(internal::stringField(o, "f"), "1.5");
  EXPECT_EQ(internal::stringField(o, "w"), "2");
  EXPECT_EQ(internal::stringField(o, "b"), "true");
  EXPECT_EQ(internal::stringField(o, "nul"), "");
  EXPECT_EQ(internal::stringField(o, "missing"), "");
  EXPECT_EQ(internal::intField(o, "n"), 137);
  EXPECT_EQ(internal::intField(o, "f"), 1);
  EXPECT_EQ(internal::intField(o, "neg"), -3);
  EXPECT_EQ(internal::intField(o, "str"), 42);
  EXPECT_EQ(internal::intField(o, "bad"), 0);
  EXPECT_EQ(internal::intField(o, "b"), 0);
  EXPECT_EQ(internal::intField(o, "arr"), 0);
  EXPECT_EQ(internal::intField(o, "missing"), 0);

  // Entries that are not objects are dropped, and a TargetPort given as a string is read as a
  // number. A value that is not an array, or a null pointer, gives no ports.
  auto pubs = json::Parse(R"({"p":[{"URL":"::","TargetPort":"53","PublishedPort":5353,"Protocol":"udp"},7,null],"s":"0.0.0.0:80->80/tcp"})");
  ASSERT_TRUE(pubs);
  auto ports = internal::parsePublishers(pubs->as_object().if_contains("p"));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].URL, "::");
  EXPECT_EQ(ports[0].TargetPort, 53);
  EXPECT_EQ(ports[0].PublishedPort, 5353);
  EXPECT_TRUE(internal::parsePublishers(pubs->as_object().if_contains("s")).empty());
  EXPECT_TRUE(internal::parsePublishers(nullptr).empty());
}

}  // namespace
}  // namespace bk::compose
