// The headers every answer carries against other sites' pages: what may
// run and embed the page, no MIME sniffing, no referrer, no caching of API
// answers, and HSTS when asked for.
#pragma once

#include <string>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::http {

struct SecurityHeadersConfig {
  // Paths under this prefix ("/apps/berthkeeper/api/") are API answers:
  // Cache-Control: no-store and kApiContentSecurityPolicy.
  std::string api_prefix;
  // One more origin that may embed the pages in a frame ("https://router"),
  // besides the page's own; empty: none.
  std::string frame_origin;
  // Also let the LuCI of the host the request names (http and https on
  // their default ports) embed the pages.
  bool frame_same_host = false;
  // Strict-Transport-Security max-age on HTTPS answers; 0: no such header.
  long hsts_max_age = 0;
};

// The Content-Security-Policy of API answers (data, never a page).
inline constexpr const char* kApiContentSecurityPolicy = "default-src 'none'; frame-ancestors 'none'";

// The Content-Security-Policy of every other answer: scripts, images, fonts and
// connections from this origin only, styles from it or inline; frames only by this origin
// and the sources of frame_ancestors (space-separated, may be empty).
std::string ContentSecurityPolicy(const std::string& frame_ancestors);

// Sets Content-Security-Policy (the API's or the pages'), X-Content-Type-Options: nosniff and
// Referrer-Policy: no-referrer on every answer, Cache-Control: no-store on
// API answers and, over HTTPS with hsts_max_age > 0,
// Strict-Transport-Security.
HandlerFunc SecurityHeaders(SecurityHeadersConfig config);

}  // namespace bk::http
