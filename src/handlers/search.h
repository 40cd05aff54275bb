// The image search endpoint: GET /registry/search?term=&page=&page_size=
// (or limit=), answered with one page of the first registry that answers.
#pragma once

#include <chrono>
#include <memory>

#include "http/layer.h"
#include "http/exchange.h"
#include "services/docker/search.h"

namespace bk::handlers {

class SearchHandler {
 public:
  static constexpr auto kSearchTimeout = std::chrono::seconds(20);

  explicit SearchHandler(const docker::ImageSearch& search) : search_(search) {}

  // "page" defaults to "1"; the page size is "page_size", else "limit", else
  // "25"; text that is not a decimal integer counts as 0. 500 with the
  // joined failures when every source fails.
  void SearchImages(http::Exchange& x) const;

 private:
  const docker::ImageSearch& search_;
};

}  // namespace bk::handlers
