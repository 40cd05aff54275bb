/*
 * Maps a status code to its reason phrase through Beast's table; codes outside 100..999 or without
 * a phrase give an empty view.
 */
#include "base/net/status_text.h"

#include <boost/beast/http/status.hpp>

namespace bk::net {

std::string_view StatusText(int code) {
  if (code < 100 || code > 999) return {};
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  std::string_view text(s.data(), s.size());
  return text == "<unknown-status>" ? std::string_view() : text;
}

}  // namespace bk::net
