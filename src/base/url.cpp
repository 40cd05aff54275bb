/*
 * Percent-escapes and unescapes URL text and splits "host:port" strings. Both escape forms pass
 * the RFC 3986 unreserved characters through and write every other byte as %XX in uppercase hex.
 * They differ only in how they treat spaces and a few sub-delimiters. The strict split accepts
 * only "host:port" or "[v6]:port". The lenient split falls back from the strict one to a
 * single-colon split, and then to treating the whole text as the host.
 */
#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace bk::url {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// In the query form a space becomes "+"; the path form keeps $&+,:;=@ literal. For example, "a
// b/c" gives "a+b%2Fc" as a query and "a%20b%2Fc" as a path.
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
      // c is unsigned, so c >> 4 indexes 0..15 even for high bytes: 0xC3 gives %C3.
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

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" without two hex digits after it, including one at the very end, fails the whole
      // string instead of passing through.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte value can come out, %00 included.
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

std::optional<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    // The bracketed form needs ":" directly after "]", so "[::1]" alone and "[::1]x" both fail
    // here.
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    std::string_view host = hp.substr(1, end - 1);
    std::string_view port = hp.substr(end + 2);
    // A stray bracket in either part fails: "[[a]:1" finds "]" at 3, but its host "[a" contains
    // "[".
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
      return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  // The split is at the last colon, and any other colon in the host fails. A bare IPv6 address is
  // therefore never split here. The port may be empty: "h:" gives ("h", "").
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  std::string_view port = hp.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (hp.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  std::string hp = str::TrimSpace(hostport);
  if (hp.empty()) return {"", ""};
  if (auto split = SplitHostPortStrict(hp)) return *split;
  // This is reached only when the strict split failed. A single colon can still be present, as in
  // "[h:80", which splits into "[h" and "80".
  if (std::count(hp.begin(), hp.end(), ':') == 1) {
    auto colon = hp.find(':');
    return {hp.substr(0, colon), hp.substr(colon + 1)};
  }
  // Otherwise the whole text is the host. "[::1]" fails the strict split (nothing after "]") and
  // becomes "::1"; an unbracketed "::1" is returned unchanged.
  if (hp.size() >= 2 && hp.front() == '[' && hp.back() == ']') hp = hp.substr(1, hp.size() - 2);
  return {hp, ""};
}

}  // namespace bk::url
