#include "services/compose/validate.h"

#include <map>
#include <optional>

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include "common/json.h"
#include "common/strings.h"
#include "common/thread.h"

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

// The YAML parser ends a quoted scalar that never closes at the end of the
// text without complaint, which would swallow the rest of the file into
// one string. Each scalar that starts with a quote in the text must have
// its closing quote; the message for the first one that does not.
std::optional<std::string> unterminatedQuote(const YAML::Node& node, std::string_view text) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (auto bad = unterminatedQuote(entry.first, text)) return bad;
      if (auto bad = unterminatedQuote(entry.second, text)) return bad;
    }
    return std::nullopt;
  }
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto bad = unterminatedQuote(item, text)) return bad;
    }
    return std::nullopt;
  }
  if (!node.IsScalar()) return std::nullopt;
  int pos = node.Mark().pos;
  if (pos < 0 || static_cast<size_t>(pos) >= text.size()) return std::nullopt;
  char quote = text[static_cast<size_t>(pos)];
  if (quote != '"' && quote != '\'') return std::nullopt;
  for (size_t i = static_cast<size_t>(pos) + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;  // an escaped character
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside single quotes
        continue;
      }
      return std::nullopt;
    }
  }
  return "yaml: line " + std::to_string(node.Mark().line + 1) +
         ": found unexpected end of stream while scanning a quoted scalar";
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

ValidationResult validate(std::string_view text) {
  std::string trimmed = str::TrimSpace(text);
  if (trimmed.empty()) return invalid("compose yaml is required");

  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return invalid(parserMessage(e));
  }
  try {
    if (auto bad = unterminatedQuote(doc, text)) return invalid(*bad);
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

ValidationResult ValidateYAML(std::string_view text) {
  ValidationResult r;
  if (!RunWithStack(kParseStack, [&] { r = validate(text); })) {
    return invalid("cannot check the compose yaml now: the system has no thread to spare");
  }
  return r;
}

}  // namespace bk::compose
