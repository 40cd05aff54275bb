// Files of the front end served from a directory, read at request time:
// content types, Last-Modified and If-Modified-Since, a directory's
// index.html (never a listing: a directory without one is 404), and the
// rules that nothing outside the root and no hidden file is ever served.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/layer.h"
#include "http/router.h"

namespace bk::http {

// Serves an HTML page read at request time with head_markup put at the
// start of its <head> element: what only the running server knows (the
// base path). Cached like every file that is not a hashed asset, with a
// strong tag of the page as sent, so the tag follows the markup. The
// build's compressed copies of the file are never sent for it (they lack
// the markup): the page goes out as made. A missing file (or a
// directory): plain 404.
void ServePage(Exchange& x, const std::string& path, std::string_view head_markup);

// Plain 404 "404 page not found".
void NotFoundText(Exchange& x);

// Resolves `rel` (a request path below the root) to a file inside root:
// dot segments are resolved without climbing above the root, and a path
// whose real location (after symbolic links) lies outside the root's real
// location is refused, as is a path with a hidden name (".env", ".git/")
// below the root. Nothing when refused or missing.
std::optional<std::string> ResolveInside(const std::string& root, std::string_view rel);

}  // namespace bk::http
