// The request target in the one form that routing and every check see.
#pragma once

#include "http/layer.h"

#include <optional>
#include <string>
#include <string_view>

namespace bk::http {

struct Target {
  std::string raw_path;   // the path as sent ("/a%20b")
  std::string path;       // unescaped ("/a b")
  std::string raw_query;  // "x=1", without the "?"
};

// Accepts an origin-form target ("/path?query") or an absolute-form one
// ("http://host/path?query", reduced to its path and query). Anything else
// ("*", "host:443", "path" without a leading slash) is refused, and so is a
// path that is not in its canonical form once unescaped: a NUL byte, an
// empty segment ("//", except the final one of a trailing slash) or a "."
// or ".." segment. So a path names exactly one place, and the router and the
// authentication check cannot read it differently.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace bk::http
