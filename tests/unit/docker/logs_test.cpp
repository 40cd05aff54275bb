// The log line writer of followed logs and its events.
#include "services/docker/logs.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::docker {
namespace {

TEST(LogLineWriterTest, SplitsLines) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"par", "tial\nrest"}, {"partial", "rest"}},  // the last line comes with the final flush
      {{"crlf\r\n"}, {"crlf"}},
      {{"many\r\r\r\n"}, {"many"}},
      {{"\r\r\n", "\n", "\r"}, {}},  // only carriage returns or nothing: never sent
      {{"a\rb\n"}, {"a\rb"}},        // a carriage return inside stays
      // A line without end is sent in pieces of 64 KiB, never held whole.
      {{std::string(100000, 'x'), std::string(50000, 'y') + "\nz"},
       {std::string(65536, 'x'), std::string(34464, 'x') + std::string(31072, 'y'), std::string(18928, 'y'), "z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    LogLineWriter w("stderr", [&](const LogStreamEvent& e) {
      lines.emplace_back(e.Line);
      EXPECT_EQ(e.Stream, "stderr");
      EXPECT_EQ(e.Timestamp, "1970-01-02T00:00:00Z");
    }, [] { return int64_t{86400}; });
    for (const auto& s : c.writes) w.Write(s);
    w.Flush();
    EXPECT_EQ(lines, c.want);
  }
}

// The event text is what the generic printer gives for the same object,
// whatever bytes the line holds.
TEST(LogLineWriterTest, EventJSONMatchesThePrinter) {
  std::vector<LogStreamEvent> cases = {
      {"l", "stdout", ""},
      {"a\nb\t\"q\" \\ </script>&", "stderr", "2026-01-02T03:04:05Z"},
      {std::string_view("nul\0bell\a\x1f", 10), "stdout", "t"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xe2\x82\xac \xe2", "stdout", "t"},
      {"bad utf-8 \xff\xfe", "stdout", "t"},
  };
  for (const auto& e : cases) {
    boost::json::object o;
    o["line"] = e.Line;
    o["stream"] = e.Stream;
    if (!e.Timestamp.empty()) o["timestamp"] = e.Timestamp;
    std::string got;
    AppendJSON(got, e);
    EXPECT_EQ(got, json::Marshal(o)) << e.Line;
  }
}

// A timestamp is formatted once per second, not once per line.
TEST(LogLineWriterTest, StampsFollowTheClock) {
  int64_t now = 0;
  std::vector<std::string> stamps;
  LogLineWriter w("stdout", [&](const LogStreamEvent& e) { stamps.emplace_back(e.Timestamp); }, [&] { return now; });
  w.Write("a\nb\n");
  now = 61;
  w.Write("c\n");
  EXPECT_EQ(stamps, (std::vector<std::string>{"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:01:01Z"}));
}

}  // namespace
}  // namespace bk::docker
