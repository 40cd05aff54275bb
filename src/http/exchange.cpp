/*
 * Implements the chain walk and the answer helpers of Exchange. Next runs the remaining handlers
 * in order from index_, so a middleware that calls it wraps everything after it, and those
 * handlers are not run again when it returns.
 */
#include "http/exchange.h"

#include "http/conn_writer.h"
#include "http/origin.h"
#include "base/json.h"
#include "base/net/status_text.h"
#include "base/strings.h"

namespace bk::http {

void Exchange::Next() {
  // aborted_ is checked before each handler, so Abort lets the current handler finish but runs
  // nothing after it.
  while (!aborted_ && index_ < chain_.size()) {
    const HandlerFunc* h = chain_[index_++];
    (*h)(*this);
  }
}

void Exchange::JSON(int status, const boost::json::value& body) {
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.WriteHeader(status);
  res.Write(json::Marshal(body));
}

void Exchange::Redirect(int status, std::string_view location) {
  res.SetHeader("Location", location);
  // Only GET and HEAD get a small HTML body with a link; other methods get the bare status and
  // Location.
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.WriteHeader(status);
    // The target may carry request text (a Host header, a path): escaped as HTML.
    res.Write("<a href=\"" + str::HtmlEscape(location) + "\">" + std::string(net::StatusText(status)) + "</a>.\n\n");
  } else {
    res.WriteHeader(status);
  }
}

void Exchange::SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                         bool http_only) {
  std::string c = std::string(name) + "=" + std::string(value);
  if (!path.empty()) c += "; Path=" + std::string(path);
  // A max_age of zero or less adds no Max-Age, which leaves a session cookie.
  if (max_age > 0) c += "; Max-Age=" + std::to_string(max_age);
  if (http_only) c += "; HttpOnly";
  // Secure follows the scheme the browser used, which RequestScheme can take from a proxy's
  // X-Forwarded-Proto.
  if (RequestScheme(req) == "https") c += "; Secure";
  c += "; SameSite=Lax";
  res.AddHeader("Set-Cookie", c);
}

}  // namespace bk::http
