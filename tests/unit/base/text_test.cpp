// Strings and JSON helpers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "base/net/status_text.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace bk {
namespace {

// One reason phrase table for every status line and error text.
TEST(StatusTextTest, RegisteredCodesOnly) {
  // Unregistered codes map to the empty string rather than to a phrase for their class. That
  // covers codes inside a known hundred such as 299 or 520, as well as zero, negatives and values
  // far out of range.
  struct Case { int code; std::string_view want; } cases[] = {
      {200, "OK"}, {101, "Switching Protocols"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {404, "Not Found"}, {413, "Payload Too Large"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"},
      {299, ""}, {520, ""}, {0, ""}, {-1, ""}, {99, ""}, {1000, ""}, {70000, ""},
  };
  // The code is streamed with each failure, because the table entries have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(net::StatusText(c.code), c.want) << c.code;
}

TEST(StringsTest, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(str::TrimSpace(" \t\n x y \r\n"), "x y");
  // No-break space, ideographic space and em space are trimmed too, so trimming goes by Unicode
  // space classes and not only by ASCII whitespace.
  EXPECT_EQ(str::TrimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(str::TrimSpace("   "), "");
  // Each candidate is trimmed before it is tested and comes back trimmed, so " b " wins over the
  // whitespace-only entries and is returned as "b"; with no non-empty candidate the result is "".
  EXPECT_EQ(str::FirstNonEmpty({" ", "\t", " b ", "c"}), "b");
  EXPECT_EQ(str::FirstNonEmpty({" ", ""}), "");
}

TEST(StringsTest, QuoteLikeGo) {
  struct Case { std::string in, want; } cases[] = {
      {"ls", "\"ls\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"héllo", "\"héllo\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str::Quote(c.in), c.want) << c.in;
}

TEST(StringsTest, ParseUint) {
  EXPECT_EQ(str::ParseUint("42", 32), 42u);
  // The bit size 32 caps the range: 4294967295 is 2^32-1 and fits, and one more fails.
  EXPECT_EQ(str::ParseUint("4294967295", 32), 4294967295u);
  // Signs, spaces on either side, trailing letters and the empty string are refused, as is
  // overflow past the bit size.
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1a", "4294967296"})
    EXPECT_FALSE(str::ParseUint(bad, 32)) << bad;
}

TEST(StringsTest, RFC3339) {
  EXPECT_EQ(timefmt::FormatRFC3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::ParseRFC3339("2026-01-02T03:04:05Z"), 1767323045);
  // The +01:00 offset is subtracted and the fraction is dropped, so this gives the same whole
  // second as the Z form above.
  EXPECT_EQ(timefmt::ParseRFC3339("2026-01-02T04:04:05.123+01:00"), 1767323045);
  EXPECT_FALSE(timefmt::ParseRFC3339("yesterday"));
}

TEST(JsonTest, MarshalEscapesHtmlAndKeepsOrder) {
  json::object o;
  o["z"] = "<a&b>";
  o["a"] = 1.5;
  o["n"] = 3.0;
  o["big"] = 1e21;
  EXPECT_EQ(json::Marshal(o), R"({"z":"\u003ca\u0026b\u003e","a":1.5,"n":3,"big":1e+21})");
}

TEST(JsonTest, MarshalIndentSortsEveryLevel) {
  auto v = boost::json::parse(R"({"b":{"y":1,"x":[2,{"d":1,"c":2}]},"a":[],"c":{}})");
  // Keys are sorted at every depth, including objects inside arrays. Each level is indented by two
  // spaces, and empty containers stay on one line as [] and {}.
  EXPECT_EQ(json::MarshalIndent(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"x\": [\n      2,\n      {\n        \"c\": 2,\n"
            "        \"d\": 1\n      }\n    ],\n    \"y\": 1\n  },\n  \"c\": {}\n}");
}

// Numbers from outside of any size: the nearest end of the type, never an
// undefined conversion.
TEST(JsonTest, TypedNumbersStayInRange) {
  auto v = boost::json::parse(
      R"({"big":9.3e19,"small":-9.3e19,"frac":-2.7,"huge":18446744073709551615,"neg":-5,"ok":42.0})");
  const auto& o = v.as_object();
  // 9.3e19 is above INT64_MAX (about 9.22e18), so it clamps to the top of the type.
  EXPECT_EQ(json::GetInt(o, "big"), INT64_MAX);
  EXPECT_EQ(json::GetInt(o, "small"), INT64_MIN);
  // Fractions truncate toward zero: -2.7 becomes -2.
  EXPECT_EQ(json::GetInt(o, "frac"), -2);
  // The unsigned 64-bit maximum is above the signed range, so it clamps as well.
  EXPECT_EQ(json::GetInt(o, "huge"), INT64_MAX);
  EXPECT_EQ(json::GetInt(o, "ok"), 42);
  // The third argument is returned when the key is absent.
  EXPECT_EQ(json::GetInt(o, "missing", 7), 7);
  EXPECT_EQ(json::GetUint(o, "big"), UINT64_MAX);
  // Negative inputs clamp to 0 for the unsigned reader, and that includes the fractional -2.7.
  EXPECT_EQ(json::GetUint(o, "small"), 0u);
  EXPECT_EQ(json::GetUint(o, "frac"), 0u);
  EXPECT_EQ(json::GetUint(o, "huge"), UINT64_MAX);
  EXPECT_EQ(json::GetUint(o, "ok"), 42u);
}

TEST(JsonTest, ParseRefusesGarbageAndOversize) {
  EXPECT_FALSE(json::Parse("{"));
  // A complete value followed by anything other than whitespace is refused.
  EXPECT_FALSE(json::Parse("{} x"));
  // The second argument is a size limit: "[1,2,3]" is seven bytes, which is over a limit of 3.
  EXPECT_FALSE(json::Parse("[1,2,3]", 3));
  EXPECT_TRUE(json::Parse(" {\"a\":1} "));
}

TEST(JsonTest, ReadFields) {
  auto v = boost::json::parse(R"({"Name":"x","count":2,"flag":true,"list":["a","b"],"bad":5,"nul":null})");
  const auto& o = v.as_object();
  std::string name, bad = "keep", nul = "keep";
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  EXPECT_TRUE(json::Read(o, "name", name));  // matched ignoring case
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(json::Read(o, "count", count));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(json::Read(o, "flag", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(json::Read(o, "list", list));
  EXPECT_EQ(list.size(), 2u);
  // A JSON null counts as success but leaves the target as it was.
  EXPECT_TRUE(json::Read(o, "nul", nul));
  EXPECT_EQ(nul, "keep");
  auto st = json::Read(o, "bad", bad);
  ASSERT_FALSE(st);
  // A type mismatch fails with a Go-style unmarshal message and does not touch the target.
  EXPECT_EQ(st.error().message, "json: cannot unmarshal number into field \"bad\" of type string");
  EXPECT_EQ(bad, "keep");
}

}  // namespace
}  // namespace bk
