// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::str {

// Removes Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view part);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);
// Splits at every occurrence of sep (sep must not be empty); "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The text with <, >, &, " and ' written as HTML character references.
std::string HtmlEscape(std::string_view s);

// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// A double-quoted string with backslash escapes (\", \\, \n, \t,
// \r, \xNN for other control bytes and invalid UTF-8, \u/\U for
// non-printable runes). Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// Base-10 parsing of a whole text: no sign for the unsigned form, no blanks.
std::optional<uint64_t> ParseUint(std::string_view s, int bits = 64);
std::optional<int64_t> ParseInt(std::string_view s, int bits = 64);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace bk::str
