/*
 * Routes requests to handler chains and supplies the Exchange helpers that handlers use to answer.
 * Groups register routes, by method and path pattern, into the router's shared table. Each route's
 * chain is the group's middleware, then a body-reading step, then the endpoint. Serve picks the
 * highest-scoring match, puts the router-wide middleware in front, and runs the chain through
 * Exchange::Next. An unmatched path gets a trailing-slash redirect when the other form matches,
 * and otherwise the NoRoute handler. Static and StaticFile answer through Exchange::File with a
 * file, an index.html, a directory listing or a 404.
 */
#include "common/http/router.h"

#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <boost/json/object.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/url.h"

namespace bk::http {

namespace {

// Escapes the five characters that are special in HTML text and quoted attributes, so listing
// names and redirect targets land in the href and the link text as literal characters.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Exchange

void Exchange::Next() {
  // Runs the remaining handlers in order. A handler that calls Next itself (RequestLogger,
  // Recovery) runs the rest of the chain nested inside it. When it returns, index_ is already past
  // the end, so this loop does not run those handlers twice. Once aborted_ is set, the loop stops
  // before the next handler.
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

// Location is always set. Only GET and HEAD get a short HTML body naming the status: 301 gives
// "Moved Permanently", and unlisted codes give "Redirect". Other methods get headers only.
void Exchange::Redirect(int status, std::string_view location) {
  res.SetHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.WriteHeader(status);
    const char* text = status == 301 ? "Moved Permanently" : status == 302 ? "Found"
                       : status == 307 ? "Temporary Redirect" : "Redirect";
    // The target may carry request text (a Host header, a path): escaped as HTML.
    res.Write("<a href=\"" + HtmlEscape(location) + "\">" + text + "</a>.\n\n");
  } else {
    res.WriteHeader(status);
  }
}

// Each call adds its own Set-Cookie header through AddHeader, so several cookies can coexist. Path
// is left out when empty, and Max-Age only appears when positive, so 0 or a negative value gives a
// session cookie. SameSite=Lax is always appended.
void Exchange::SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                         bool http_only) {
  std::string c = std::string(name) + "=" + std::string(value);
  if (!path.empty()) c += "; Path=" + std::string(path);
  if (max_age > 0) c += "; Max-Age=" + std::to_string(max_age);
  if (http_only) c += "; HttpOnly";
  c += "; SameSite=Lax";
  res.AddHeader("Set-Cookie", c);
}

namespace {

// Matches the last extension case-insensitively, so "app.JS" becomes ".js" and maps to
// text/javascript. A dot in a directory name ("a.b/c") is ignored because a '/' follows it. An
// unknown or missing extension falls back to application/octet-stream.
std::string ContentTypeFor(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},           {".xml", "text/xml; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext = str::ToLower(path.substr(dot));
    for (const auto& [e, t] : kTypes)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}


void NotFoundText(Exchange& x) {
  x.res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // nosniff keeps browsers from reinterpreting the plain-text 404 body as another content type.
  x.res.SetHeader("X-Content-Type-Options", "nosniff");
  x.res.WriteHeader(404);
  x.res.Write("404 page not found\n");
}

// Answers 304 only when If-Modified-Since equals the file's mtime formatted as an HTTP date. This
// is an exact string compare, so an older or differently formatted date still gets the full file.
void ServeRegularFile(Exchange& x, const std::string& path, const struct stat& st) {
  std::string modified = timefmt::HTTPDate(st.st_mtime);
  if (x.req.Header("If-Modified-Since") == modified) {
    x.res.WriteHeader(304);
    return;
  }
  // The read limit is one byte past the size stat reported. When ReadFile yields nothing, the
  // client gets the plain 404.
  auto data = files::ReadFile(path, static_cast<size_t>(st.st_size) + 1);
  if (!data) {
    NotFoundText(x);
    return;
  }
  x.res.SetHeader("Content-Type", ContentTypeFor(path));
  x.res.SetHeader("Last-Modified", modified);
  x.res.WriteHeader(200);
  x.res.Write(*data);
}

// A regular index.html inside the directory is served instead of a listing. Otherwise every entry
// except . and .. is listed, with subdirectories suffixed by '/'. Each href is path-escaped and
// then HTML-escaped, and is relative to the current URL.
void ServeDirectory(Exchange& x, const std::string& dir) {
  std::string index = dir + "/index.html";
  struct stat st{};
  if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ServeRegularFile(x, index, st);
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    NotFoundText(x);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + "/" + name;
    if (files::IsDir(full)) name += "/";
    names.push_back(name);
  }
  ::closedir(d);
  // std::sort on strings is bytewise, so uppercase names list before lowercase ones.
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + HtmlEscape(url::PathEscape(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  body += "</pre>\n";
  x.res.SetHeader("Content-Type", "text/html; charset=utf-8");
  x.res.WriteHeader(200);
  x.res.Write(body);
}

// Resolves `rel` (a request path below the root) to a file inside root:
// dot segments are resolved without climbing above the root, and a path
// whose real location (after symbolic links) lies outside the root's real
// location is refused. Empty when refused or missing.
std::optional<std::string> ResolveInside(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts;
  for (const auto& seg : str::Split(rel, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to pop would climb above the root, so the path is refused rather
      // than clamped. "a/../../x" fails at the second "..".
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    // A NUL byte would cut the path short in the C calls below, so such a segment is refused.
    if (seg.find('\0') != std::string::npos) return std::nullopt;
    parts.push_back(seg);
  }
  std::string path = root;
  for (const auto& p : parts) path += "/" + p;
  char real_root[PATH_MAX], real_path[PATH_MAX];
  if (!::realpath(root.c_str(), real_root) || !::realpath(path.c_str(), real_path)) return std::nullopt;
  std::string_view rr(real_root), rp(real_path);
  // The prefix must end on a segment boundary. With a root of /srv/www, /srv/www/a passes but
  // /srv/wwwx does not. A root of "/" accepts every path.
  if (rp != rr && !(rp.starts_with(rr) && (rr == "/" || rp[rr.size()] == '/'))) return std::nullopt;
  return std::string(real_path);
}

}  // namespace

// Dispatches on stat: a path stat cannot read is a 404, a directory goes to ServeDirectory, and
// anything else goes to ServeRegularFile.
void Exchange::File(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    NotFoundText(*this);
    return;
  }
  if (S_ISDIR(st.st_mode)) ServeDirectory(*this, path);
  else ServeRegularFile(*this, path, st);
}

// ------------------------------------------------------------------ Router

struct Router::Impl {
  // One registered pattern. handlers holds the whole per-route chain, from group middleware to the
  // endpoint, and is built once at registration.
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" parameter, "*name" catch-all
    std::vector<std::shared_ptr<HandlerFunc>> handlers;
  };
  // Router-wide middleware from Router::Use. Run puts it in front of every chain, including
  // redirects and NoRoute, and reads it per request, so Use also reaches routes registered
  // earlier.
  std::vector<std::shared_ptr<HandlerFunc>> engine_middleware;
  std::vector<Route> routes;
  // The chain tail for unmatched requests and for Static misses; NoRoute replaces it.
  std::shared_ptr<HandlerFunc> no_route;

  static std::vector<std::string> SplitPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return str::Split(path, "/");
  }

  // Matches a path; a score ranks static segments above parameters above a
  // catch-all, so "/images/pull" wins over "/images/:id".
  static bool Match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params,
                    std::vector<int>& score) {
    params.clear();
    score.clear();
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const std::string& pat = r.segments[i];
      if (!pat.empty() && pat[0] == '*') {
        std::string rest;
        for (size_t k = i; k < segs.size(); ++k) rest += "/" + segs[k];
        if (i >= segs.size()) return false;
        params[pat.substr(1)] = rest;
        score.push_back(0);
        return true;
      }
      if (i >= segs.size()) return false;
      if (!pat.empty() && pat[0] == ':') {
        // A parameter never binds an empty segment.
        if (segs[i].empty()) return false;
        params[pat.substr(1)] = segs[i];
        score.push_back(1);
      } else {
        if (pat != segs[i]) return false;
        score.push_back(2);
      }
    }
    // Every request segment must be consumed, so a shorter pattern never matches a longer path.
    return i == segs.size();
  }

  // Scores compare as vectors, so the first differing segment decides: for "images/pull", [2,2]
  // beats [2,1]. Only a strictly greater score replaces best, so on a tie the earlier registered
  // route wins. params is written only for the winner.
  const Route* Find(std::string_view method, std::string_view path, std::map<std::string, std::string>& params) const {
    auto segs = SplitPath(path);
    const Route* best = nullptr;
    std::vector<int> best_score, score;
    std::map<std::string, std::string> p;
    for (const auto& r : routes) {
      if (r.method != method) continue;
      if (!Match(r, segs, p, score)) continue;
      if (!best || score > best_score) {
        best = &r;
        best_score = score;
        params = p;
      }
    }
    return best;
  }

  // The chain holds raw pointers. The shared_ptrs stay owned by the route table, no_route or the
  // caller's vector, all of which outlive this call to Next.
  void Run(Exchange& x, const std::vector<std::shared_ptr<HandlerFunc>>& handlers) const {
    std::vector<const HandlerFunc*> chain;
    chain.reserve(engine_middleware.size() + handlers.size());
    for (const auto& h : engine_middleware) chain.push_back(h.get());
    for (const auto& h : handlers) chain.push_back(h.get());
    x.SetChain(std::move(chain));
    x.Next();
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {
  // The default fallback is the plain-text 404.
  impl_->no_route = std::make_shared<HandlerFunc>([](Exchange& x) { NotFoundText(x); });
}
Router::~Router() = default;

void Router::Use(HandlerFunc mw) { impl_->engine_middleware.push_back(std::make_shared<HandlerFunc>(std::move(mw))); }

// Starts with an empty prefix and no middleware.
Group Router::Root() { return Group(this, "", {}); }

void Router::NoRoute(HandlerFunc h) { impl_->no_route = std::make_shared<HandlerFunc>(std::move(h)); }

// params is moved into the request only on a match, and before the chain runs, so middleware and
// handlers can already read Param values.
void Router::Serve(Request& req, ResponseWriter& res) {
  Exchange x(req, res);
  std::map<std::string, std::string> params;
  if (const auto* route = impl_->Find(req.method, req.path, params)) {
    req.params = std::move(params);
    impl_->Run(x, route->handlers);
    return;
  }
  // A registered path that differs only by a trailing slash.
  if (req.path.size() > 1) {
    // alt toggles the trailing slash on the decoded path, so "/a/" becomes "/a" and "/a" becomes
    // "/a/". The path "/" itself is never toggled.
    std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    std::map<std::string, std::string> ignored;
    if (impl_->Find(req.method, alt, ignored)) {
      // Location is built from raw_path so percent-escapes survive the redirect, and the query
      // string is carried over.
      std::string raw = req.raw_path.empty() ? req.path : req.raw_path;
      std::string location = raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw + "/";
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      auto redirect = std::make_shared<HandlerFunc>([location](Exchange& x) {
        // GET gets 301. Every other method, HEAD included, gets 307, which tells the client to
        // repeat the same method and body.
        x.Redirect(x.req.method == "GET" ? 301 : 307, location);
      });
      impl_->Run(x, {redirect});
      return;
    }
  }
  impl_->Run(x, {impl_->no_route});
}

// ------------------------------------------------------------------- Group

Group& Group::Use(HandlerFunc mw) {
  middleware_.push_back(std::make_shared<HandlerFunc>(std::move(mw)));
  return *this;
}

// Prefixes join as plain strings, so "/api" + "/v1" gives "/api/v1". The parent's middleware list
// is copied now, so later Use calls on the parent do not reach this subgroup.
Group Group::SubGroup(std::string_view prefix) { return Group(router_, prefix_ + std::string(prefix), middleware_); }

// The chain is the group's middleware as it is at this moment, then the shared body reader, then
// h. Middleware added to the group later does not reach this route.
void Group::Handle(std::string_view method, std::string_view path, HandlerFunc h) {
  Router::Impl::Route r;
  r.method = std::string(method);
  std::string full = prefix_ + std::string(path);
  if (full.empty()) full = "/";
  r.segments = Router::Impl::SplitPath(full);
  // The body is read after every check of the request, right before the
  // endpoint: a request the checks refuse costs no body memory.
  static const auto read_body = std::make_shared<HandlerFunc>([](Exchange& x) {
    if (!x.req.read_body) return;
    // A read error is answered as JSON with its status and message. Abort then stops the chain, so
    // the endpoint never runs.
    if (auto err = x.req.read_body()) {
      x.JSON(err->status, boost::json::object{{"code", err->status}, {"message", err->message}});
      x.Abort();
    }
  });
  r.handlers = middleware_;
  r.handlers.push_back(read_body);
  r.handlers.push_back(std::make_shared<HandlerFunc>(std::move(h)));
  router_->impl_->routes.push_back(std::move(r));
}

void Group::Static(std::string_view relpath, std::string dir) {
  Router::Impl* impl = router_->impl_.get();
  // no_route is read from impl when the request arrives, so a later NoRoute call also applies to
  // Static misses.
  auto serve = [impl, dir](Exchange& x) {
    auto path = ResolveInside(dir, x.req.Param("filepath"));
    if (!path) {
      // Missing (or outside the root): the fallback answers.
      (*impl->no_route)(x);
      return;
    }
    x.File(*path);
  };
  // The catch-all value starts with '/', and ResolveInside drops empty segments when it splits the
  // value.
  std::string pattern = std::string(relpath) + "/*filepath";
  Handle("GET", pattern, serve);
  Handle("HEAD", pattern, serve);
}

void Group::StaticFile(std::string_view relpath, std::string file) {
  // The file path is fixed at registration rather than taken from the request.
  auto serve = [file](Exchange& x) { x.File(file); };
  Handle("GET", relpath, serve);
  Handle("HEAD", relpath, serve);
}

// -------------------------------------------------------------- Middleware

HandlerFunc RequestLogger() {
  // Timing and status are measured around Next, so they cover the whole rest of the chain. The
  // finished line goes to stdout in a single write call.
  return [](Exchange& x) {
    auto start = std::chrono::steady_clock::now();
    std::string path = x.req.path;
    if (!x.req.raw_query.empty()) path += "?" + x.req.raw_query;
    x.Next();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string remote = x.req.remote_addr;
    // Cuts at the last ':' to drop the port. IPv6 brackets stay, so "[::1]:5000" becomes "[::1]".
    if (auto colon = remote.rfind(':'); colon != std::string::npos) remote = remote.substr(0, colon);
    std::string line = log::Sprintf("[GIN] %s | %3d | %10.3fms | %15s | %-7s %s\n", when,
                                    x.res.Status() ? x.res.Status() : 200, ms, remote.c_str(),
                                    x.req.method.c_str(), str::Quote(path).c_str());
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  };
}

// Wraps the rest of the chain. A thrown exception is logged with the method and path. For
// std::exception a backtrace also goes to stderr, and it shows the catching frame, not the throw
// site. The response becomes 500 only if nothing was written yet, and the chain is aborted.
HandlerFunc Recovery() {
  return [](Exchange& x) {
    try {
      x.Next();
    } catch (const std::exception& e) {
      log::Printf("[Recovery] panic recovered: %s %s: %s", x.req.method.c_str(), x.req.path.c_str(), e.what());
      void* frames[64];
      int n = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
      if (!x.res.Written()) x.res.WriteHeader(500);
      x.Abort();
    } catch (...) {
      log::Printf("[Recovery] panic recovered: %s %s: unknown exception", x.req.method.c_str(), x.req.path.c_str());
      if (!x.res.Written()) x.res.WriteHeader(500);
      x.Abort();
    }
  };
}

}  // namespace bk::http
