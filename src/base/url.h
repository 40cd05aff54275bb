// Percent-escaping of URL parts, in the forms the Engine and LuCI read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bk::url {

std::string QueryEscape(std::string_view s);  // spaces as "+"
std::string PathEscape(std::string_view s);   // one path segment; spaces as "%20"
// Undoes %XX escapes (and "+" when plus_as_space); nothing for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

// The strict split: the host (brackets of an IPv6 literal removed)
// and port of "host:port" or "[v6]:port"; nothing when the text is not of
// that form.
std::optional<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hostport);
// The lenient form for Host headers and listen addresses: trimmed; a text
// with exactly one ":" that is not a well-formed host:port is split there
// anyway; anything else is all host with an empty port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

}  // namespace bk::url
