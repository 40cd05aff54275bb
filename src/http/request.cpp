/*
 * Implements Request's lookups over the fields the server filled in. Each is a fresh linear scan
 * that returns the first match, so nothing is cached and every call parses again.
 */
#include "http/request.h"

#include "base/strings.h"
#include "base/url.h"

namespace bk::http {

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (str::EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (str::EqualFold(k, name)) return true;
  return false;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  // Empty pairs are skipped, and so is a pair whose key or value fails to unescape, which lets a
  // later pair with the same key answer. For example, "a&a=1" gives "" for a.
  for (const auto& pair : str::Split(raw_query, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = url::Unescape(std::string_view(pair).substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return std::string();
    auto v = url::Unescape(std::string_view(pair).substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return std::nullopt;
}

std::string Request::QueryOr(std::string_view key, std::string_view fallback) const {
  auto v = Query(key);
  return v ? *v : std::string(fallback);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Every Cookie header is searched. Cookie names are compared exactly, unlike header names.
    if (!str::EqualFold(k, "Cookie")) continue;
    for (const auto& part : str::Split(v, ";")) {
      std::string item = str::TrimSpace(part);
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      if (std::string_view(item).substr(0, eq) != name) continue;
      std::string value = item.substr(eq + 1);
      // One pair of surrounding double quotes is stripped: "\"abc\"" gives abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

}  // namespace bk::http
