// The shallow structural check every compose text passes before the store
// writes it: a YAML mapping with a non-empty "services" mapping whose entries
// are mappings. The contents of a service are left to Docker Compose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"

namespace bk::compose {

struct ValidationResult {
  bool Valid = false;                 // "valid"
  std::vector<std::string> Services;  // "services": trimmed names; empty when not valid
  std::string Message;                // "message", omitted when empty: "compose yaml is valid" or the reason
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ValidationResult& r);

// The largest compose text accepted.
inline constexpr size_t kMaxComposeYAML = 1u << 20;

// Checks a compose text. Never fails otherwise: every problem is a not-valid
// outcome with its message, e.g. "compose yaml must contain services", the
// YAML parser's own message for text that is not YAML, or the bounds of
// yaml_scan.h ("yaml: document contains excessive aliasing"). The work stops
// when ctx (may be null) ends.
ValidationResult ValidateYAML(std::string_view text, const ContextPtr& ctx = nullptr);

}  // namespace bk::compose
