/*
 * Reads the search query with its defaults and makes one call to the image search service under a
 * 20-second deadline. A failure is answered 500.
 */
#include "handlers/search.h"

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "base/strings.h"
#include "handlers/common.h"

namespace bk::handlers {
namespace {

// A query value as a decimal integer; 0 when it does not read as one.
int64_t intQuery(const http::Exchange& x, std::string_view key, std::string_view fallback) {
  auto v = x.req.Query(key);
  // An absent key takes the fallback text, which is parsed like a real value. For example,
  // page=abc gives 0, and no page at all gives 1.
  return str::ParseInt(v ? std::string_view(*v) : fallback).value_or(0);
}

}  // namespace

void SearchHandler::SearchImages(http::Exchange& x) const {
  CallContext ctx(x, kSearchTimeout);
  std::string term = x.req.Query("term").value_or("");
  int64_t page = intQuery(x, "page", "1");
  auto limit = x.req.Query("limit");
  // With page_size=10&limit=50 the size is 10; with only limit=50 it is 50; with neither it is 25.
  int64_t page_size = intQuery(x, "page_size", limit ? std::string_view(*limit) : std::string_view("25"));
  auto res = search_.SearchImages(ctx.get(), term, page, page_size);
  if (!res) return api::Error(x, 500, res.error());
  api::Success(x, boost::json::value_from(*res));
}

}  // namespace bk::handlers
