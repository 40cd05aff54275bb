/*
 * Checks how the compose records turn into JSON and how the request parsers read it. A Service
 * leaves its empty fields out of its JSON. ParseUpsertRequest maps the known keys and passes over
 * unknown ones such as "other". A body of the wrong shape is refused with a "json: cannot
 * unmarshal" message, and a JSON null gives an empty request.
 */
#include "services/compose/project.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"

namespace bk::compose {
namespace {

TEST(RecordsTest, ServiceLeavesOutEmptyFields) {
  Service bare;
  bare.Name = "web";
  bare.Status = "unknown";
  EXPECT_EQ(json::Marshal(boost::json::value_from(bare)), R"({"name":"web","status":"unknown"})");
}

TEST(RequestTest, ParseUpsertRequest) {
  auto body = json::Parse(
      R"({"name":"web","yaml":"y","env":"E=1","primaryFile":"p.yml","files":[{"name":"p.yml","content":"c","primary":true}],"other":1})");
  ASSERT_TRUE(body);
  auto r = ParseUpsertRequest(*body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Name, "web");
  EXPECT_EQ(r->YAML, "y");
  EXPECT_EQ(r->Env, "E=1");
  EXPECT_EQ(r->PrimaryFile, "p.yml");
  ASSERT_EQ(r->Files.size(), 1u);
  EXPECT_TRUE(r->Files[0].Primary);

  // Each body has a wrong type at the top or in a field: an array instead of an object, a number
  // for the name, a string for files, and a string for a boolean flag.
  for (const char* bad : {R"([])", R"({"name":1})", R"({"files":"x"})", R"({"files":[{"primary":"yes"}]})"}) {
    SCOPED_TRACE(bad);
    auto parsed = json::Parse(bad);
    ASSERT_TRUE(parsed);
    auto r2 = ParseUpsertRequest(*parsed);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message.starts_with("json: cannot unmarshal")) << r2.error().message;
  }

  // null decodes to the empty record.
  auto null_body = json::Parse("null");
  ASSERT_TRUE(null_body);
  auto empty = ParseUpsertRequest(*null_body);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->Name, "");
  EXPECT_TRUE(empty->Files.empty());
  auto empty_import = ParseImportRequest(*null_body);
  ASSERT_TRUE(empty_import) << empty_import.error().message;
  EXPECT_EQ(empty_import->Path, "");
}

}  // namespace
}  // namespace bk::compose
