/*
 * Splits a request target into its raw path, its raw query and an unescaped path. It accepts
 * either origin form ("/a?b") or an absolute http or https URI that has an authority and no
 * fragment. The unescaped path must be canonical, or the target is refused.
 */
#include "http/target.h"

#include <boost/url/parse.hpp>

#include "http/request.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::http {
namespace {

// True when every segment of an unescaped absolute path is a real name.
bool Canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  auto segs = str::Split(path.substr(1), "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    if (s == "." || s == "..") return false;
    // An empty segment passes only in last place: "/a/" is accepted, but "/a//b" is not.
    if (s.empty() && i + 1 != segs.size()) return false;
  }
  return true;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    t.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return std::nullopt;
    std::string scheme = str::ToLower(u->scheme());
    if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->has_fragment()) return std::nullopt;
    t.raw_path = std::string(u->encoded_path());
    if (t.raw_path.empty()) t.raw_path = "/";
    if (t.raw_path.front() != '/') return std::nullopt;
    if (u->has_query()) t.raw_query = std::string(u->encoded_query());
  }
  // The path is checked after unescaping, so "/%2e%2e/x" is refused as "..".
  auto path = url::Unescape(t.raw_path, false);
  if (!path || !Canonical(*path)) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

}  // namespace bk::http
