// Image search: registries are asked in a fixed order and the first that
// answers wins. First the registry-cache accelerator's mirrors (when the
// host uses the accelerator), then Docker Hub's repository search, last the
// Docker Engine's own registry search; the failures of the earlier sources
// are reported only when the Engine had to answer.
//
//   docker::ImageSearch search(client, {.UlvaneRegistryHost = acceleration::kRegistryHost});
//   auto page = search.SearchImages(ctx, "nginx", 1, 25);   // Result<ImageSearchResponse>
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"

namespace bk::docker {

// One hit; no field is omitted.
struct ImageSearchResult {
  std::string Name;         // "name"
  std::string Description;  // "description"
  bool Official = false;    // "official"
  bool Automated = false;   // "automated"
  int64_t Stars = 0;        // "stars"
  int64_t Pulls = 0;        // "pulls"
  std::string LastUpdated;  // "lastUpdated", as the registry gives it
  std::string Source;       // "source": "ulvane", "dockerhub" or "docker-client"
};

// The page answered.
struct ImageSearchResponse {
  std::vector<ImageSearchResult> Results;  // "results"; [] when none
  int64_t Page = 0;                        // "page"
  int64_t PageSize = 0;                    // "pageSize"
  int64_t Total = 0;                       // "total": hits the source reports in all
  std::string Source;                      // "source"
  std::string Message;                     // "message", omitted when empty
  std::string Error;                       // "error", omitted when empty
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ImageSearchResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ImageSearchResponse& v);

// The environment variable naming the accelerator's mirror, read at each search.
inline constexpr const char* kUlvaneMirrorEnv = "BERTH_KEEPER_ULVANE_MIRROR_URL";
// The largest registry answer read.
inline constexpr size_t kSearchBodyLimit = 2u << 20;

struct SearchConfig {
  // The accelerator's public registry host name: a mirror whose host is it
  // (or a sub-domain of it) is the accelerator's.
  std::string UlvaneRegistryHost;
  // Scheme and host of Docker Hub's repository search.
  std::string DockerHubURL = "https://hub.docker.com";
};

// Thread-safe: holds only its configuration and the HTTP client.
class ImageSearch {
 public:
  // client: the registry searches go through it (8 s per request in production).
  ImageSearch(std::shared_ptr<const net::HTTPDoer> client, SearchConfig config);

  // Page 0 or less answers page 1; a page size outside 1-100 answers 25. A
  // blank query answers an empty Docker Hub page at once. Fails only when
  // every source fails: "image registry search failed: " and each source's
  // note, joined by "; ".
  Result<ImageSearchResponse> SearchImages(const ContextPtr& ctx, std::string_view query, int64_t page,
                                           int64_t page_size) const;

  // The accelerator's mirrors to ask, in order: the environment variable,
  // then the Engine's registry mirrors (read within 3 s; failures leave
  // them out), filtered by dedupeUlvaneMirrors.
  std::vector<std::string> ulvaneSearchMirrors(const ContextPtr& ctx) const;

 private:
  // GETs a registry's search URL and decodes its answer.
  Result<ImageSearchResponse> searchRegistryEndpoint(const ContextPtr& ctx, const std::string& url, int64_t page,
                                                     int64_t page_size, std::string_view source) const;

  std::shared_ptr<const net::HTTPDoer> client_;
  SearchConfig config_;
};

// ---- helpers, exposed for tests ----
namespace internal {

// Whether url is the accelerator's mirror: it equals the environment's
// mirror URL (both trimmed of blanks and trailing "/"), or it parses and its
// host name is `host` or ends with "." + `host` (letter case counts).
bool isUlvaneMirror(std::string_view url, std::string_view env_mirror, std::string_view host);
// Trims blanks and trailing "/" off each entry and keeps the accelerator's
// mirrors, first appearance only.
std::vector<std::string> dedupeUlvaneMirrors(const std::vector<std::string>& mirrors, std::string_view env_mirror,
                                             std::string_view host);
// The mirror's search URL: its path + "/v2/search/repositories/", its query
// parameters kept, query, page and page_size set, keys in ascending order,
// form-encoded. A mirror without a scheme or host fails with
// "invalid registry mirror URL \"...\"".
Result<std::string> registrySearchEndpoint(std::string_view mirror, std::string_view query, int64_t page,
                                           int64_t page_size);
// A registry's answer ({"count", "results": [...]}) as a page of `source`.
Result<ImageSearchResponse> mapDockerHubSearchResponse(std::string_view body, int64_t page, int64_t page_size,
                                                       std::string_view source);

}  // namespace internal

}  // namespace bk::docker
