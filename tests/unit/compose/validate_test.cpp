/*
 * ValidateYAML takes compose text, and optionally a context, and returns a ValidationResult
 * holding Valid, the service names and one message. These tests fix the exact message for each
 * rejection: blank input, then structural checks, then parser errors, then bounds on aliases,
 * nesting, size and cancellation. Table-driven cases run under SCOPED_TRACE so that a failure
 * names its case. The last test checks the JSON form of a result.
 */
#include "services/compose/validate.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"

namespace bk::compose {
namespace {

// The header plus kMaxComposeYAML '#' characters and a newline always exceeds the limit, even
// though everything past the header is a YAML comment. The size message is expected, so size is
// judged on the raw text.
std::string kBig() { return "services:\n  s:\n    image: busybox\n" + std::string(kMaxComposeYAML, '#') + "\n"; }

// The table follows the order of the checks: blank text, then roots that are not mappings
// (comments only, null, {}), then a missing or non-mapping services key, then each service's name
// and definition. Names are trimmed before they are quoted, so ' web ' is reported as "web". A
// quote inside a name is escaped, so a"b becomes "a\"b".
TEST(ValidateYAMLTest, Messages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "", "compose yaml is required"},
      {"blank", " \n\t ", "compose yaml is required"},
      {"comments only", "# nothing\n", "compose yaml must be a mapping"},
      {"null", "null\n", "compose yaml must be a mapping"},
      {"empty flow mapping", "{}", "compose yaml must be a mapping"},
      {"no services", "version: '3'\nnetworks: {}\n", "compose yaml must contain services"},
      {"services null", "services:\n", "compose services must be a mapping"},
      {"services list", "services: []\n", "compose services must be a mapping"},
      {"services scalar", "services: web\n", "compose services must be a mapping"},
      {"empty services", "services: {}\n", "compose services must not be empty"},
      {"blank service name", "services:\n  ' ':\n    image: x\n", "compose service name must not be empty"},
      {"service without definition", "services:\n  web:\n", "compose service \"web\" must have a definition"},
      {"service null", "services:\n  ' web ': null\n", "compose service \"web\" must have a definition"},
      {"service string", "services:\n  web: busybox\n", "compose service \"web\" must be a mapping"},
      {"service list", "services:\n  web: [a]\n", "compose service \"web\" must be a mapping"},
      {"quoted name", "services:\n  'a\"b': 1\n", "compose service \"a\\\"b\" must be a mapping"},
      // A quote that never closes would swallow the rest of the file.
      {"open double quote", "services:\n  web:\n    image: \"abc\n  db:\n    image: x\n",
       "yaml: line 3: found unexpected end of stream while scanning a quoted scalar"},
      {"open single quote", "services:\n  web:\n    image: 'it''s\n",
       "yaml: line 3: found unexpected end of stream while scanning a quoted scalar"},
      {"open quoted key", "services:\n  \"web:\n    image: x\n",
       "yaml: line 2: found unexpected end of stream while scanning a quoted scalar"},
  };
  // Each failing case expects Services to be empty, so no partial list comes back alongside an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = ValidateYAML(c.text);
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(r.Services.empty());
    EXPECT_EQ(r.Message, c.message);
  }
}

// Broken syntax gives a parser message that starts with "yaml: line ". A sequence or plain-scalar
// root parses but cannot be read as a mapping, so its message carries "cannot unmarshal". A
// repeated top-level key is rejected with both of its line numbers.
TEST(ValidateYAMLTest, TextThatIsNotAMappingGivesTheParserMessage) {
  for (const char* text : {"services: [\n", "a: b\n  c: d\n", "\t- x"}) {
    SCOPED_TRACE(text);
    ValidationResult r = ValidateYAML(text);
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(r.Message.starts_with("yaml: line ")) << r.Message;
  }
  for (const char* text : {"- a\n- b\n", "just text"}) {
    SCOPED_TRACE(text);
    ValidationResult r = ValidateYAML(text);
    EXPECT_FALSE(r.Valid);
    EXPECT_NE(r.Message.find("cannot unmarshal"), std::string::npos) << r.Message;
  }
  ValidationResult dup = ValidateYAML("services:\n  a: {}\nservices:\n  b: {}\n");
  EXPECT_FALSE(dup.Valid);
  EXPECT_EQ(dup.Message, "yaml: line 3: mapping key \"services\" already defined at line 1");
}

TEST(ValidateYAMLTest, AliasesAreBounded) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      // An alias inside its own anchor: a cycle in the parsed tree.
      {"self alias", "services:\n  s: &a\n    image: busybox\n    x: *a\n",
       "yaml: line 4: anchor \"a\" value contains itself"},
      {"self alias in a list", "services:\n  s:\n    image: busybox\n    l: &l [1, *l]\n",
       "yaml: line 4: anchor \"l\" value contains itself"},
      {"undefined alias", "services:\n  s: *nope\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = ValidateYAML(c.text);
    EXPECT_FALSE(r.Valid);
    // An empty expected message means only the "yaml: " prefix is checked, as for the undefined
    // alias, whose wording is left open.
    if (!c.message.empty()) EXPECT_EQ(r.Message, c.message);
    EXPECT_TRUE(r.Message.starts_with("yaml: ")) << r.Message;
  }

  // Billion laughs: seven levels of ten aliases each.
  std::string laughs = "x-a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Levels b through h each list ten aliases to the level before. Level a holds nine strings, so b
  // expands to 90 leaves, c to 900, and h to 9×10^7, all from under a kilobyte of text. The
  // one-second limit means the expansion must be refused, not carried out.
  char prev = 'a';
  for (char level = 'b'; level <= 'h'; ++level, ++prev) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += std::string(i ? "," : "") + "*" + prev;
    laughs += std::string("x-") + level + ": &" + level + " [" + refs + "]\n";
  }
  // Service s refers to *h, so the whole chain is reachable from the services mapping.
  laughs += "services:\n  s:\n    image: busybox\n    x: *h\n";
  auto start = std::chrono::steady_clock::now();
  ValidationResult r = ValidateYAML(laughs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Message, "yaml: document contains excessive aliasing");

  // Aliases used the ordinary way stay valid.
  r = ValidateYAML("x-base: &base {image: busybox}\nservices:\n  a: *base\n  b: *base\n  c:\n    <<: *base\n");
  // One anchor used twice, and again through the merge key <<, stays valid, so the bound is on the
  // amount of expansion and not on the use of aliases.
  EXPECT_TRUE(r.Valid) << r.Message;

  // Nesting past the bound.
  std::string deep = "services:\n  s:\n    image: busybox\n    x: " + std::string(600, '[') + std::string(600, ']') + "\n";
  // Six hundred nested flow lists pass the nesting bound; only the "yaml: " prefix of the message
  // is fixed.
  r = ValidateYAML(deep);
  EXPECT_FALSE(r.Valid);
  EXPECT_TRUE(r.Message.starts_with("yaml: ")) << r.Message;

  // Too large a text.
  r = ValidateYAML(kBig());
  // The message gives the limit in MiB, not the byte count of kMaxComposeYAML.
  EXPECT_EQ(r.Message, "compose yaml is larger than 1 MiB");

  // An ended context stops the check.
  std::string many = "services:\n  s:\n    image: busybox\n    x: [";
  // A flow list of 5001 items gives the check enough work to consult the context. The context is
  // canceled before the call, and the same text passes without a context, so the rejection comes
  // only from the cancellation.
  for (int i = 0; i < 5000; ++i) many += "1,";
  many += "1]\n";
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  r = ValidateYAML(many, done);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Message, "yaml: check stopped: context canceled");
  EXPECT_TRUE(ValidateYAML(many).Valid);
}

// The whole document is indented by two spaces and is still accepted as a root mapping. Also
// accepted: an alias used as a service, an empty service {}, a name with spaces around it, and
// escaped or doubled quotes in scalars. Names come back trimmed, in no fixed order, hence the
// sort.
TEST(ValidateYAMLTest, ValidTextGivesTheServiceNames) {
  ValidationResult r = ValidateYAML(
      "  version: '3'\n  x-common: &c {image: busybox}\n  services:\n    web: *c\n    db: {}\n    ' cache ':\n"
      "      image: redis\n      command: [\"sh\", \"-c\", \"echo \\\"a\\\" 'b'\"]\n      user: 'it''s'\n");
  EXPECT_TRUE(r.Valid) << r.Message;
  EXPECT_EQ(r.Message, "compose yaml is valid");
  std::sort(r.Services.begin(), r.Services.end());
  EXPECT_EQ(r.Services, (std::vector<std::string>{"cache", "db", "web"}));
  // Keys are written as valid, services, message, in that order.
  EXPECT_EQ(json::Marshal(boost::json::value_from(ValidationResult{true, {"web"}, "compose yaml is valid"})),
            R"({"valid":true,"services":["web"],"message":"compose yaml is valid"})");
  // A failed result writes services as an empty list, not null.
  EXPECT_EQ(json::Marshal(boost::json::value_from(ValidateYAML(""))),
            R"({"valid":false,"services":[],"message":"compose yaml is required"})");
}

}  // namespace
}  // namespace bk::compose
