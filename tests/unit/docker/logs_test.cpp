// The log line writer of followed logs and its events.
#include "services/docker/logs.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::value_from;
using testing::JSON;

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
    std::vector<LogStreamEvent> got;
    logLineWriter w("stderr", [&](const LogStreamEvent& e) { got.push_back(e); }, [] { return int64_t{86400}; });
    for (const auto& s : c.writes) w.Write(s);
    w.Flush();
    std::vector<std::string> lines;
    for (const auto& e : got) {
      lines.push_back(e.Line);
      EXPECT_EQ(e.Stream, "stderr");
      EXPECT_EQ(e.Timestamp, "1970-01-02T00:00:00Z");
    }
    EXPECT_EQ(lines, c.want);
  }
  EXPECT_EQ(JSON(value_from(LogStreamEvent{"l", "stdout", ""})), R"({"line":"l","stream":"stdout"})");
  EXPECT_EQ(JSON(value_from(LogStreamEvent{"a\nb", "stdout", "t"})), R"({"line":"a\nb","stream":"stdout","timestamp":"t"})");
}

}  // namespace
}  // namespace bk::docker
