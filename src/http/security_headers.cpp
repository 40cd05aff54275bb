#include "http/security_headers.h"

#include "base/url.h"

namespace bk::http {

namespace {

// The host of a Host header when it is a plain name or IP literal (the
// host allow list ran before); "" otherwise.
std::string PlainHost(const std::string& host_header) {
  std::string host = url::SplitHostPort(host_header).first;
  if (host.empty() || host.size() > 255) return "";
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return "";
  }
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// Styles may be inline: the terminal (xterm.js) writes <style> elements of
// its own. Scripts may not.
std::string ContentSecurityPolicy(const std::string& frame_ancestors) {
  std::string ancestors = "'self'";
  if (!frame_ancestors.empty()) ancestors += " " + frame_ancestors;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors " +
         ancestors;
}

HandlerFunc SecurityHeaders(SecurityHeadersConfig config) {
  std::string csp = ContentSecurityPolicy(config.frame_origin);
  return [config = std::move(config), csp = std::move(csp)](Exchange& x) {
    bool api = !config.api_prefix.empty() &&
               (x.req.path.starts_with(config.api_prefix) || x.req.path + "/" == config.api_prefix);
    if (api) {
      // An API answer is data, never a page: it may load nothing and be
      // framed by no one (and the short policy costs a router's Wi-Fi less).
      x.res.SetHeader("Content-Security-Policy", kApiContentSecurityPolicy);
      x.res.SetHeader("Cache-Control", "no-store");
    } else if (std::string host = config.frame_same_host ? PlainHost(x.req.Header("Host")) : ""; host.empty()) {
      x.res.SetHeader("Content-Security-Policy", csp);
    } else {
      std::string ancestors = config.frame_origin;
      if (!ancestors.empty()) ancestors += " ";
      ancestors += "http://" + host + " https://" + host;
      x.res.SetHeader("Content-Security-Policy", ContentSecurityPolicy(ancestors));
    }
    x.res.SetHeader("X-Content-Type-Options", "nosniff");
    x.res.SetHeader("Referrer-Policy", "no-referrer");
    if (config.hsts_max_age > 0 && x.req.tls) {
      x.res.SetHeader("Strict-Transport-Security", "max-age=" + std::to_string(config.hsts_max_age));
    }
  };
}

}  // namespace bk::http
