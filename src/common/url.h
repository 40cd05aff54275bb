// Percent-escaping of URL parts, in the forms Go's net/url writes (which
// the Engine and LuCI read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bk::url {

std::string QueryEscape(std::string_view s);  // spaces as "+"
std::string PathEscape(std::string_view s);   // one path segment; spaces as "%20"
// Undoes %XX escapes (and "+" when plus_as_space); nothing for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace bk::url
