/*
 * Runs an image search against three kinds of source in a fixed order and returns the first page
 * that succeeds. SearchImages normalises the query and paging, then tries each accelerator mirror
 * from ulvaneSearchMirrors, then Docker Hub, then the Engine's /images/search. Those mirrors are
 * the environment's, then the Engine's /info mirrors, filtered and deduplicated. Mirror and Hub
 * requests go through searchRegistryEndpoint, which uses the injected HTTP client and decodes the
 * body with mapDockerHubSearchResponse. Each source runs under its own child deadline. The earlier
 * sources' failure notes are attached to an Engine answer or joined into the final error.
 */
#include "services/docker/search.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.h"
#include "base/env.h"
#include "base/strings.h"
#include "services/docker/engine_calls.h"

namespace bk::docker {
namespace {

namespace urls = boost::urls;
using std::chrono::seconds;

// Limits how long one source may take before the next is tried; the caller's own deadline still
// applies on top of it.
constexpr auto kSourceDeadline = seconds(8);
constexpr auto kMirrorListDeadline = seconds(3);
// The page size used whenever the requested one lies outside 1-100.
constexpr int64_t kDefaultPageSize = 25;

// A page without results.
ImageSearchResponse EmptyPage(int64_t page, int64_t page_size, std::string_view source) {
  ImageSearchResponse r;
  r.Page = page;
  r.PageSize = page_size;
  r.Source = std::string(source);
  return r;
}

std::string TrimMirror(std::string_view s) { return str::TrimRight(str::TrimSpace(s), "/"); }

// Form encoding of one key or value: unreserved characters stay, a space
// becomes "+", everything else %XX.
std::string FormEscape(std::string_view s) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(s, urls::unreserved_chars, opts);
}

// Pairs come out in the multimap's ascending key order, so equal parameters always give the same
// string; duplicate keys are all kept.
std::string FormEncode(const std::multimap<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

// The Engine's registry mirrors, read under their own short deadline;
// nothing when the Engine cannot tell.
std::vector<std::string> EngineMirrors(const ContextPtr& parent) {
  // The short child deadline stops a slow /info from delaying the search. Any failure, whether in
  // the connection, the call or an unexpected answer shape, just yields fewer mirrors.
  auto ctx = Context::WithTimeout(parent, kMirrorListDeadline);
  std::vector<std::string> out;
  auto c = Connect(ctx);
  if (c) {
    auto info = (*c)->DoJSON(ctx, "GET", "/info");
    if (info && info->is_object()) {
      if (const auto* reg = json::GetObject(info->get_object(), "RegistryConfig")) {
        if (const auto* mirrors = json::GetArray(*reg, "Mirrors")) {
          for (const auto& m : *mirrors) {
            if (m.is_string()) out.emplace_back(m.get_string());
          }
        }
      }
    }
  }
  // The child context is cancelled on every path once the mirrors are read.
  ctx->Cancel();
  return out;
}

// The Engine's own registry search.
Result<ImageSearchResponse> searchImagesWithDockerClient(const ContextPtr& ctx, std::string_view query,
                                                         int64_t page_size) {
  // The Engine search takes only a limit, no page. An out-of-range size falls back to 25, and the
  // answer is always reported as page 1.
  int64_t limit = page_size >= 1 && page_size <= 100 ? page_size : kDefaultPageSize;
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  auto hits = GetList(**c, ctx, "/images/search", {{"term", std::string(query)}, {"limit", std::to_string(limit)}});
  if (!hits) return Fail(hits.error());
  ImageSearchResponse page = EmptyPage(1, limit, "docker-client");
  for (const auto& hit : *hits) {
    if (!hit.is_object()) continue;
    const auto& o = hit.get_object();
    ImageSearchResult r;
    r.Name = json::GetString(o, "name");
    r.Description = json::GetString(o, "description");
    r.Official = json::GetBool(o, "is_official");
    r.Automated = json::GetBool(o, "is_automated");
    r.Stars = json::GetInt(o, "star_count");
    r.Source = "docker-client";
    page.Results.push_back(std::move(r));
  }
  // Total is just the number of hits returned, since this source gives no overall count.
  page.Total = static_cast<int64_t>(page.Results.size());
  return page;
}

}  // namespace

// ---- records ----

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ImageSearchResult& v) {
  boost::json::object o;
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["official"] = v.Official;
  o["automated"] = v.Automated;
  o["stars"] = v.Stars;
  o["pulls"] = v.Pulls;
  o["lastUpdated"] = v.LastUpdated;
  o["source"] = v.Source;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ImageSearchResponse& v) {
  boost::json::object o;
  o["results"] = boost::json::value_from(v.Results);
  o["page"] = v.Page;
  o["pageSize"] = v.PageSize;
  o["total"] = v.Total;
  o["source"] = v.Source;
  json::PutOmitEmpty(o, "message", v.Message);
  json::PutOmitEmpty(o, "error", v.Error);
  jv = std::move(o);
}

// ---- helpers ----

namespace internal {

bool isUlvaneMirror(std::string_view url, std::string_view env_mirror, std::string_view host) {
  std::string env = TrimMirror(env_mirror);
  // An exact match with the environment's mirror counts even when its host would fail the host
  // check below.
  if (!env.empty() && env == TrimMirror(url)) return true;
  auto parsed = urls::parse_uri_reference(url);
  // Without a configured host, only that exact match can succeed.
  if (!parsed || host.empty()) return false;
  std::string name;
  // Hosts of any other kind, such as none or an IP-future literal, never match.
  switch (parsed->host_type()) {
    case urls::host_type::name:
      name = parsed->host();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      name = parsed->host_address();
      break;
    default:
      return false;
  }
  // The leading dot stops "otherregistry.test" from matching host "registry.test", while
  // "eu.registry.test" matches.
  return name == host || name.ends_with("." + std::string(host));
}

std::vector<std::string> dedupeUlvaneMirrors(const std::vector<std::string>& mirrors, std::string_view env_mirror,
                                             std::string_view host) {
  std::vector<std::string> out;
  for (const auto& m : mirrors) {
    std::string t = TrimMirror(m);
    if (t.empty() || !isUlvaneMirror(t, env_mirror, host)) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

Result<std::string> registrySearchEndpoint(std::string_view mirror, std::string_view query, int64_t page,
                                           int64_t page_size) {
  std::string text = str::TrimSpace(mirror);
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return Fail("parse " + str::Quote(text) + ": " + parsed.error().message(), ErrorKind::kInvalid);
  const urls::url_view& u = *parsed;
  // A bare "mirror.test" parses as a relative path with no scheme or authority, so it is rejected
  // here.
  if (!u.has_scheme() || !u.has_authority() || u.encoded_host_and_port().empty()) {
    return Fail("invalid registry mirror URL " + str::Quote(text), ErrorKind::kInvalid);
  }
  std::multimap<std::string, std::string> params;
  for (const auto& p : u.params()) {
    // The mirror's own query parameters are kept, but these three are always replaced by the
    // search's values.
    if (p.key == "query" || p.key == "page" || p.key == "page_size") continue;
    params.emplace(p.key, p.value);
  }
  params.emplace("query", std::string(query));
  params.emplace("page", std::to_string(page));
  params.emplace("page_size", std::to_string(page_size));
  std::string path = str::TrimRight(std::string(u.encoded_path()), "/") + "/v2/search/repositories/";
  // The scheme is lowercased; the authority and path keep their encoded form as written.
  return str::ToLower(std::string(u.scheme())) + "://" + std::string(u.encoded_authority()) + path + "?" +
         FormEncode(params);
}

Result<ImageSearchResponse> mapDockerHubSearchResponse(std::string_view body, int64_t page, int64_t page_size,
                                                       std::string_view source) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(json::UnmarshalText(json::KindName(*doc), "a search answer"));
  const auto& o = doc->get_object();
  ImageSearchResponse res = EmptyPage(page, page_size, source);
  // A failing read of "count" fails the whole answer.
  if (auto st = json::Read(o, "count", res.Total); !st) return Fail(st.error());
  const json::value* results = json::Find(o, "results");
  // A missing or null "results" gives an empty page that still carries the count; any other
  // non-array kind is an error.
  if (results && !results->is_null() && !results->is_array()) {
    return Fail(json::UnmarshalText(json::KindName(*results), "field \"results\" of type array"));
  }
  if (!results || results->is_null()) return res;
  for (const auto& item : results->get_array()) {
    ImageSearchResult hit;
    hit.Source = std::string(source);
    // A null entry still yields a hit with only its source set, so the page keeps the registry's
    // positions.
    if (item.is_null()) {
      res.Results.push_back(std::move(hit));
      continue;
    }
    if (!item.is_object()) return Fail(json::UnmarshalText(json::KindName(item), "a search result"));
    const auto& r = item.get_object();
    std::string repo_name, short_description;
    // Every field is read before any check, left to right, so the first failing read in this list
    // decides the error.
    for (auto st : {json::Read(r, "repo_name", repo_name), json::Read(r, "name", hit.Name),
                    json::Read(r, "short_description", short_description),
                    json::Read(r, "description", hit.Description), json::Read(r, "pull_count", hit.Pulls),
                    json::Read(r, "star_count", hit.Stars), json::Read(r, "is_official", hit.Official),
                    json::Read(r, "is_automated", hit.Automated),
                    json::Read(r, "last_updated", hit.LastUpdated)}) {
      if (!st) return Fail(st.error());
    }
    // Both key spellings are accepted: "name" wins over "repo_name", while a non-empty
    // "short_description" overrides "description".
    if (hit.Name.empty()) hit.Name = repo_name;
    if (!short_description.empty()) hit.Description = short_description;
    res.Results.push_back(std::move(hit));
  }
  return res;
}

}  // namespace internal

// ---- the search ----

ImageSearch::ImageSearch(std::shared_ptr<const net::HTTPDoer> client, SearchConfig config)
    : client_(std::move(client)), config_(std::move(config)) {}

std::vector<std::string> ImageSearch::ulvaneSearchMirrors(const ContextPtr& ctx) const {
  // Read at every call, so a change to the variable takes effect on the next search.
  std::string env_mirror = str::TrimSpace(Env(kUlvaneMirrorEnv));
  std::vector<std::string> list;
  if (!env_mirror.empty()) list.push_back(env_mirror);
  for (auto& m : EngineMirrors(ctx)) list.push_back(std::move(m));
  // The environment's mirror is passed along so it passes the filter even when its host differs
  // from the configured one.
  return internal::dedupeUlvaneMirrors(list, env_mirror, config_.UlvaneRegistryHost);
}

Result<ImageSearchResponse> ImageSearch::searchRegistryEndpoint(const ContextPtr& ctx, const std::string& url,
                                                                int64_t page, int64_t page_size,
                                                                std::string_view source) const {
  net::HTTPRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto res = client_->Do(ctx, req, kSearchBodyLimit);
  if (!res) return Fail(res.error());
  // Any status outside 2xx fails this source, so the next one is tried.
  if (res->status < 200 || res->status > 299) return Fail("registry search returned HTTP " + std::to_string(res->status));
  return internal::mapDockerHubSearchResponse(res->body, page, page_size, source);
}

Result<ImageSearchResponse> ImageSearch::SearchImages(const ContextPtr& ctx, std::string_view query_text,
                                                      int64_t page, int64_t page_size) const {
  std::string query = str::TrimSpace(query_text);
  if (page <= 0) page = 1;
  if (page_size < 1 || page_size > 100) page_size = kDefaultPageSize;
  // Returns before any network call, labelled as a Docker Hub page.
  if (query.empty()) return EmptyPage(page, page_size, "dockerhub");

  // Each source gets its own deadline within the caller's.
  auto attempt = [&](auto&& fn) {
    // Each attempt gets a child context with its own deadline, cancelled as soon as the attempt
    // returns.
    auto source_ctx = Context::WithTimeout(ctx, kSourceDeadline);
    auto res = fn(source_ctx);
    source_ctx->Cancel();
    return res;
  };
  std::vector<std::string> failures;

  // Mirrors are listed under the caller's context, not a source deadline; EngineMirrors applies
  // its own 3 s limit.
  for (const auto& mirror : ulvaneSearchMirrors(ctx)) {
    auto res = attempt([&](const ContextPtr& c) -> Result<ImageSearchResponse> {
      auto url = internal::registrySearchEndpoint(mirror, query, page, page_size);
      // A malformed mirror URL counts as that mirror's failure only; the search moves on to the
      // next source.
      if (!url) return Fail(url.error());
      return searchRegistryEndpoint(c, *url, page, page_size, "ulvane");
    });
    // The first mirror that answers ends the search; earlier failures are kept only for reporting.
    if (res) return res;
    failures.push_back("Ulvane mirror " + mirror + " failed: " + res.error().message);
  }

  auto hub = attempt([&](const ContextPtr& c) {
    // FormEncode's multimap sorts the keys, so the order written here does not matter.
    std::string url = str::TrimRight(config_.DockerHubURL, "/") + "/v2/search/repositories/?" +
                      FormEncode({{"page", std::to_string(page)},
                                  {"page_size", std::to_string(page_size)},
                                  {"query", query}});
    return searchRegistryEndpoint(c, url, page, page_size, "dockerhub");
  });
  if (hub) return hub;
  failures.push_back("Docker Hub search failed: " + hub.error().message);

  // The Engine is the last source; it uses the page size but ignores the page number.
  auto engine = attempt([&](const ContextPtr& c) { return searchImagesWithDockerClient(c, query, page_size); });
  if (!engine) {
    failures.push_back("Docker client fallback failed: " + engine.error().message);
    return Fail("image registry search failed: " + str::Join(failures, "; "));
  }
  std::string joined = str::Join(failures, "; ");
  // Earlier failures travel with a successful Engine answer in both Message and Error, so callers
  // can tell it is a fallback result.
  engine->Message = "Primary registry search failed; returned Docker client fallback results. " + joined;
  engine->Error = joined;
  return engine;
}

}  // namespace bk::docker
