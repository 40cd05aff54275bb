/*
 * Implements the text helpers declared in strings.h. SpaceAt and SpaceBefore find white space,
 * seeing both ASCII blanks and the multi-byte UTF-8 forms of Unicode spaces, so TrimSpace and
 * Fields can scan from either end. Quote walks runes with DecodeRune and IsPrintableRune and falls
 * back to one byte at a time on invalid input. The numeric parsers wrap std::from_chars with
 * whole-text and bit-width checks; the other helpers work on plain bytes.
 */
#include "base/strings.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace bk::str {
namespace {

// Length of the white space sequence starting at s[i] (0 when none).
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // at() answers 0 past the end, so a multi-byte sequence cut short at the end of s never matches.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Length of the white space sequence that ends at s[end-1] (0 when none).
size_t SpaceBefore(std::string_view s, size_t end) {
  // Tries sequences of 1, 2 or 3 bytes ending at end. A sequence counts only when SpaceAt at its
  // start spans exactly to end, so the trailing bytes of a space are never taken alone.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// Decodes one UTF-8 rune at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) { rune = c; return 1; }
  if ((c & 0xE0) == 0xC0) { len = 2; rune = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; rune = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; rune = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (d & 0x3F);
  }
  // kMin rejects overlong forms: the two bytes C0 80 decode to 0, below the 0x80 that two-byte
  // forms need, so 0 is returned.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  // Spaces other than U+0020 are not printable either.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000)
    return false;
  return true;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    // The e - n < b guard keeps the end from crossing the start.
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first, which skips both copies when lengths differ; ToLower never changes
  // the byte length.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  return std::string(s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  // cutset is a set of single bytes, not a string: TrimLeft("xyxab", "xy") gives "ab", and input
  // made only of cut bytes gives "".
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // sep must not be empty, or start never advances. Example: Split("a,,b,", ",") gives "a", "",
    // "b", "".
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    while (i < s.size() && (n = SpaceAt(s, i)) > 0) i += n;
    size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would make Split loop forever, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  return Join(Split(s, from), to);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, r);
    // An invalid byte is written as \x plus two lowercase hex digits, and the scan moves on one
    // byte; a lone 0x80 byte gives \x80.
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<uint64_t> ParseUint(std::string_view s, int bits) {
  // Signs are refused outright. from_chars reports overflow past 64 bits as an error, which also
  // gives nullopt.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // With bits 8, "255" passes and "256" fails.
  if (bits < 64 && v > ((uint64_t{1} << bits) - 1)) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  // One leading '+' is allowed and stripped; a second one is refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (bits < 64) {
    // lim is 2^(bits-1); for bits 8, the accepted range is -128..127.
    int64_t lim = int64_t{1} << (bits - 1);
    if (v < -lim || v >= lim) return std::nullopt;
  }
  return v;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
    else return false;
    // All n continuation bytes must lie inside s; a lone lead byte C3 at the end fails here.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF, the same rules that DecodeRune
    // applies.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace bk::str
