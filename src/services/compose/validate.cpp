#include "services/compose/validate.h"

#include <map>
#include <optional>

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/thread.h"
#include "services/compose/yaml_scan.h"

namespace bk::compose {
namespace {

// Not a mapping at the top level: the text the check reports, in the form
// YAML decoders give for a value that cannot be read into a mapping.
std::string notAMappingText(const YAML::Node& node) {
  int line = node.Mark().line >= 0 ? node.Mark().line + 1 : 1;
  std::string what;
  if (node.IsSequence()) {
    what = "!!seq";
  } else {
    std::string scalar = node.Scalar();
    if (scalar.size() > 40) scalar = scalar.substr(0, 40) + "...";
    what = "!!str `" + scalar + "`";
  }
  return "yaml: line " + std::to_string(line) + ": cannot unmarshal " + what + " into a mapping";
}

// The key text of a mapping entry, or a message when the key is not a
// scalar or repeats an earlier key.
std::optional<std::string> checkKeys(const YAML::Node& map) {
  std::map<std::string, int> seen;
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    int line = key.Mark().line >= 0 ? key.Mark().line + 1 : 1;
    if (!key.IsScalar() && !key.IsNull()) {
      return "yaml: line " + std::to_string(line) + ": mapping key is not a string";
    }
    std::string text = key.IsNull() ? "" : key.Scalar();
    auto [it, inserted] = seen.emplace(text, line);
    if (!inserted) {
      return "yaml: line " + std::to_string(line) + ": mapping key " + str::Quote(text) +
             " already defined at line " + std::to_string(it->second);
    }
  }
  return std::nullopt;
}

// The parser's complaint in the system's words: "yaml: line L, column C: ...".
std::string parserMessage(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " +
         e.msg;
}

ValidationResult invalid(std::string message) {
  ValidationResult r;
  r.Message = std::move(message);
  return r;
}

// The service names of the "services" value, or the reason it is refused.
std::optional<std::string> serviceNames(const YAML::Node& services, std::vector<std::string>& names) {
  if (!services.IsMap()) return std::string("compose services must be a mapping");
  if (auto bad = checkKeys(services)) return bad;
  for (const auto& entry : services) {
    std::string name = str::TrimSpace(entry.first.IsNull() ? "" : entry.first.Scalar());
    if (name.empty()) return std::string("compose service name must not be empty");
    const YAML::Node& def = entry.second;
    if (!def.IsDefined() || def.IsNull()) {
      return "compose service " + str::Quote(name) + " must have a definition";
    }
    if (!def.IsMap()) return "compose service " + str::Quote(name) + " must be a mapping";
    names.push_back(std::move(name));
  }
  return std::nullopt;
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ValidationResult& r) {
  boost::json::object o;
  o["valid"] = r.Valid;
  o["services"] = json::StringList(r.Services);
  json::PutOmitEmpty(o, "message", r.Message);
  jv = std::move(o);
}

namespace {

// The YAML parser recurses once per level of nesting, and the levels of a
// document are as many as its writer chose (the parser stops at about 500),
// so the check runs on a thread whose stack holds the deepest document with
// room to spare, never on the caller's small one.
constexpr size_t kParseStack = 1u << 20;

ValidationResult validate(std::string_view text, const ContextPtr& ctx) {
  std::string trimmed = str::TrimSpace(text);
  if (trimmed.empty()) return invalid("compose yaml is required");
  if (text.size() > kMaxComposeYAML) return invalid("compose yaml is larger than 1 MiB");

  // The tree is built only from a text whose events passed the bounded
  // scan; below, only the top level and the services entries are looked at.
  YAML::Node doc;
  try {
    if (auto bad = ScanYAML(text, ctx)) return invalid(*bad);
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return invalid(parserMessage(e));
  }
  try {
    if (doc.IsSequence() || doc.IsScalar()) return invalid(notAMappingText(doc));
    if (!doc.IsMap() || doc.size() == 0) return invalid("compose yaml must be a mapping");
    if (auto bad = checkKeys(doc)) return invalid(*bad);

    std::optional<YAML::Node> services;
    for (const auto& entry : doc) {
      if (!entry.first.IsNull() && entry.first.Scalar() == "services") services = entry.second;
    }
    if (!services) return invalid("compose yaml must contain services");

    ValidationResult r;
    if (auto bad = serviceNames(*services, r.Services)) return invalid(*bad);
    if (r.Services.empty()) return invalid("compose services must not be empty");
    r.Valid = true;
    r.Message = "compose yaml is valid";
    return r;
  } catch (const YAML::Exception& e) {
    return invalid(parserMessage(e));
  }
}

}  // namespace

ValidationResult ValidateYAML(std::string_view text, const ContextPtr& ctx) {
  ValidationResult r;
  if (!RunWithStack(kParseStack, [&] { r = validate(text, ctx); })) {
    return invalid("cannot check the compose yaml now: the system has no thread to spare");
  }
  return r;
}

}  // namespace bk::compose
