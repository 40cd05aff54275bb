/*
 * Percent-encodes and decodes URL text, and answers lookups on a parsed request: headers by
 * case-insensitive name, query keys, cookies and route parameters. Query and Cookie parse the raw
 * text again on every call, so each lookup rescans raw_query or the Cookie headers. Param reads
 * the params map, which Router::Serve fills in before any handler runs.
 */
#include "common/http/request.h"

#include "common/strings.h"

namespace bk::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Shared by QueryEscape and PathEscape. Query mode turns a space into '+', and path mode keeps the
// sub-delimiters $&+,:;=@ literal. Every other byte outside the unreserved set becomes %XX with
// uppercase hex, so '/' becomes %2F in both modes.
std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                          c == '=' || c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // These are the high and low nibbles of c. Because c is unsigned, bytes of 0x80 and above
      // still index inside the 16-entry table.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Ensures a leading and a trailing slash, so "api" becomes "/api/". A blank input or "/" gives
// "/".
std::string NormalizeBasePath(std::string_view p) {
  std::string s = str::TrimSpace(p);
  if (s.empty() || s == "/") return "/";
  if (s.front() != '/') s.insert(s.begin(), '/');
  if (s.back() != '/') s.push_back('/');
  return s;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Returns nullopt when a '%' is not followed by two hex digits, as in "%2" or "%zz". Callers pass
// plus_as_space true for query text and false for paths, so "a+b" decodes to "a b" only in
// queries.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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

// Returns the value of the first pair whose decoded key equals key. A bare key with no '=' yields
// an empty string, which tells "?x" apart from an absent key. A pair whose value fails to decode
// is skipped and the search continues.
std::optional<std::string> Request::Query(std::string_view key) const {
  for (const auto& pair : str::Split(raw_query, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = Unescape(std::string_view(pair).substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return std::string();
    auto v = Unescape(std::string_view(pair).substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return std::nullopt;
}

std::string Request::QueryOr(std::string_view key, std::string_view fallback) const {
  auto v = Query(key);
  return v ? *v : std::string(fallback);
}

// Scans every Cookie header, splitting each on ';'. Cookie names compare case-sensitively, unlike
// header names. One pair of surrounding double quotes is stripped from the value.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!str::EqualFold(k, "Cookie")) continue;
    for (const auto& part : str::Split(v, ";")) {
      std::string item = str::TrimSpace(part);
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      if (std::string_view(item).substr(0, eq) != name) continue;
      std::string value = item.substr(eq + 1);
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
