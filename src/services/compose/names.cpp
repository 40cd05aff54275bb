/*
 * Checks names on their trimmed text; validComposeFileName also checks the name exactly as given.
 */
#include "services/compose/names.h"

#include <regex>
#include <string>

#include "base/paths.h"
#include "base/strings.h"

namespace bk::compose {

bool validName(std::string_view name) {
  static const std::regex kPattern("^[A-Za-z0-9_.-]+$");
  std::string trimmed = str::TrimSpace(name);
  // "." and ".." match the pattern, so they are refused before it.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  return std::regex_match(trimmed, kPattern);
}

bool isComposeFileName(std::string_view name) {
  std::string trimmed = str::TrimSpace(name);
  // A name equal to its own base has no directory part.
  if (trimmed.empty() || trimmed != paths::Base(trimmed)) return false;
  std::string lower = str::ToLower(trimmed);
  return lower.ends_with(".yaml") || lower.ends_with(".yml");
}

bool validComposeFileName(std::string_view name) {
  if (!isComposeFileName(name)) return false;
  // Repeated on the untrimmed name, since isComposeFileName only looked at the trimmed text.
  if (name != paths::Base(name)) return false;
  return name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace bk::compose
