// The accelerator's helpers (ports, cache paths, admin answers) and the
// stub of hosts that are not OpenWrt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/json_text.h"
#include "base/strings.h"
#include "services/acceleration/openwrt.h"
#include "services/acceleration/unsupported.h"

namespace bk::acceleration {
namespace {

using testing::JSON;

// ---- helpers ----

TEST(HelpersTest, PortsFromUCI) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // Each text that is not a whole number from 1 to 65535 gives the fallback 5443. That covers
  // zero, 70000, letters, the empty string, negatives and trailing junk such as "5443x".
  // Whitespace around the digits is trimmed, so " 8443 \n" reads as 8443, and both ends of the
  // range, 1 and 65535, are kept.
  std::vector<Case> cases = {{"0", 5443},     {"70000", 5443}, {"abc", 5443}, {"", 5443},   {"-1", 5443},
                             {"5443x", 5443}, {"1", 1},        {"65535", 65535}, {" 8443 \n", 8443}};
  // The input text is streamed into the failure message, so a broken case names itself among the
  // nine.
  for (const auto& c : cases) EXPECT_EQ(internal::intFromString(c.text, 5443), c.want) << c.text;
}

TEST(HelpersTest, AdminAnswersTakeOnlyStrings) {
  struct Case {
    std::string name, doc, summary, mirrors, message;
  };
  // Each case runs one admin answer through all three parsers. Only string fields survive: numbers
  // and null are dropped, and snake_case keys come out in camelCase. A message that is a number or
  // empty falls through to "error", and "details" serves when neither is set. If all three are
  // empty, the message is empty.
  std::vector<Case> cases = {
      {"strings", R"({"version":"1.4","commit":"abc","build_number":"9","message":"m"})",
       R"({"version":"1.4","commit":"abc","buildNumber":"9"})", "{}", "m"},
      {"numbers ignored", R"({"version":1.4,"commit":null,"build_number":9,"message":3,"error":"e"})", "{}", "{}",
       "e"},
      {"mirrors not an object", R"({"mirrors":[1],"details":"d"})", "{}", "{}", "d"},
      {"empty strings skipped", R"({"message":"","error":"","details":""})", "{}", "{}", ""},
      {"profiles",
       R"({"mirrors":{"b":{"mirrors":[{"name":"n1","status":"online","current_speed":"1","test_speed":"2",)"
       R"("error_info":"x"},7,{"status":"Online"},{"status":"online","name":5}],"served_speed":"s",)"
       R"("served_download":9},"a":{"mirrors":{}},"c":"x"}})",
       "{}",
       R"({"a":{"online":0,"total":0},"b":{"online":2,"total":4,"servedSpeed":"s","nodes":[{"name":"n1",)"
       R"("status":"online","currentSpeed":"1","testSpeed":"2","errorInfo":"x"},{},{"status":"Online"},)"
       R"({"status":"online"}]},"c":{"online":0,"total":0}})",
       ""},
  };
  // In the profiles case, profile b counts 4 entries, including the bare 7, which becomes an empty
  // node. Only 2 are online, because "Online" with a capital letter is not counted. Profiles whose
  // mirrors are not an array, or that are not objects at all, report 0 of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc);
    const auto& o = doc->get_object();
    EXPECT_EQ(JSON(internal::parseSummary(o)), c.summary);
    boost::json::object mirrors;
    // The parsed profiles are converted to one JSON object so the whole map compares as text. They
    // come back ordered by name: b, a, c go in, and a, b, c come out.
    for (const auto& [k, v] : internal::parseMirrors(o)) mirrors[k] = boost::json::value_from(v);
    EXPECT_EQ(json::Marshal(mirrors), c.mirrors);
    EXPECT_EQ(internal::payloadMessage(o), c.message);
  }
}

// ---- the stub ----

TEST(UnsupportedTest, StatusAndRefusals) {
  Unsupported stub;
  // The stub reports every flag false but still fills the default ports 5443 and 5003 and the URLs
  // built from them. Its refusal text appears twice, as the message and as the single
  // unsupported_platform issue.
  EXPECT_EQ(JSON(stub.Status(Context::Background())),
            R"({"supported":false,"installed":false,"enabled":false,"running":false,"ready":false,"active":false,)"
            R"("proxyPort":5443,"adminPort":5003,"mirrorUrl":"https://registry.ulvane.internal:5443",)"
            R"("adminUrl":"http://127.0.0.1:5003","dockerMirrorConfigured":false,"message":"Ulvane acceleration)"
            R"( is only supported on OpenWrt with the calverin package.","issues":[{"code":"unsupported_platform",)"
            R"("message":"Ulvane acceleration is only supported on OpenWrt with the calverin package."}]})");
  // Enable refuses with 501 whatever path it gets, and attaches neither details nor a status.
  auto e = stub.Enable(Context::Background(), "/mnt/x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().StatusCode, 501);
  EXPECT_EQ(e.error().Code, "unsupported_platform");
  EXPECT_EQ(e.error().Message, "Ulvane acceleration is not supported on this platform");
  EXPECT_EQ(e.error().Details, "");
  EXPECT_FALSE(e.error().Data);
  // The other actions fail too; here only the fact that each one failed is checked.
  EXPECT_FALSE(stub.Disable(Context::Background()));
  EXPECT_FALSE(stub.Refresh(Context::Background()));
  EXPECT_FALSE(stub.CleanupCache(Context::Background()));
  // A text passed to the constructor replaces the issue's message.
  EXPECT_EQ(Unsupported("custom").Status(Context::Background()).Issues[0].Message, "custom");
}

}  // namespace
}  // namespace bk::acceleration
