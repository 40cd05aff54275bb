/*
 * Keeps each route as its split pattern segments plus its full handler list: the group's
 * middleware, the shared body reader, then the endpoint. Serve splits the request path, and Find
 * tries every route of that method, keeping the best-scoring match. Run then chains the engine
 * middleware ahead of those handlers. When no route matches, a path that differs only by a
 * trailing slash gets a redirect handler; otherwise the fallback runs, also behind the engine
 * middleware. A Group copies its prefix and middleware, so its Use reaches only routes and
 * subgroups created afterwards.
 */
#include "http/router.h"

#include "http/envelope.h"
#include "http/static_files.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::http {

struct Router::Impl {
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" parameter, "*name" catch-all
    std::vector<std::shared_ptr<HandlerFunc>> handlers;
  };
  std::vector<std::shared_ptr<HandlerFunc>> engine_middleware;
  std::vector<Route> routes;
  std::shared_ptr<HandlerFunc> no_route;

  static std::vector<std::string> SplitPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return str::Split(path, "/");
  }

  // The segments of a request path: split where the client wrote "/", then
  // each unescaped, so that a parameter may hold an escaped slash ("%2F").
  // The unescaped path as a whole has passed the target checks (no dot
  // segments, no empty ones) before it gets here.
  static std::vector<std::string> RequestSegments(std::string_view raw_path, std::string_view path) {
    if (raw_path.empty()) return SplitPath(path);
    auto segs = SplitPath(raw_path);
    for (auto& s : segs) {
      auto plain = url::Unescape(s, false);
      // If any segment fails to unescape, the already-unescaped path is split instead, and an
      // escaped slash then acts as a separator.
      if (!plain) return SplitPath(path);
      s = std::move(*plain);
    }
    return segs;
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
      // The catch-all takes the rest of the path, each segment prefixed with "/". With pattern
      // {"static","*filepath"} and segments {"static","js","a.js"} it gets "/js/a.js". At least
      // one segment must remain, and any pattern segments after it are never checked.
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
        // A parameter never matches an empty segment.
        if (segs[i].empty()) return false;
        params[pat.substr(1)] = segs[i];
        score.push_back(1);
      } else {
        if (pat != segs[i]) return false;
        score.push_back(2);
      }
    }
    // Every pattern segment matched, and the path may not have extra segments.
    return i == segs.size();
  }

  const Route* Find(std::string_view method, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params) const {
    const Route* best = nullptr;
    std::vector<int> best_score, score;
    std::map<std::string, std::string> p;
    for (const auto& r : routes) {
      if (r.method != method) continue;
      if (!Match(r, segs, p, score)) continue;
      // Scores compare lexicographically, so {2,2} beats {2,1}. Because the comparison is strict,
      // a tie keeps the route registered first. Only the winner's parameters are copied out.
      if (!best || score > best_score) {
        best = &r;
        best_score = score;
        params = p;
      }
    }
    return best;
  }

  // The chain is built per request from engine_middleware as it is now. Engine middleware added
  // with Use after routes exist still runs before every one of them.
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
  impl_->no_route = std::make_shared<HandlerFunc>([](Exchange& x) { NotFoundText(x); });
}
Router::~Router() = default;

void Router::Use(HandlerFunc mw) { impl_->engine_middleware.push_back(std::make_shared<HandlerFunc>(std::move(mw))); }

Group Router::Root() { return Group(this, "", {}); }

void Router::NoRoute(HandlerFunc h) { impl_->no_route = std::make_shared<HandlerFunc>(std::move(h)); }

void Router::Serve(Request& req, ResponseWriter& res) {
  Exchange x(req, res);
  std::map<std::string, std::string> params;
  // Parameters are stored before the chain starts, so middleware can read them too.
  if (const auto* route = impl_->Find(req.method, Impl::RequestSegments(req.raw_path, req.path), params)) {
    req.params = std::move(params);
    impl_->Run(x, route->handlers);
    return;
  }
  // A registered path that differs only by a trailing slash.
  if (req.path.size() > 1) {
    std::string raw = req.raw_path.empty() ? req.path : req.raw_path;
    // The trailing slash is toggled: "/a/" becomes "/a", and "/a" becomes "/a/".
    std::string alt = raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw + "/";
    std::map<std::string, std::string> ignored;
    if (impl_->Find(req.method, Impl::RequestSegments(alt, alt), ignored)) {
      std::string location = raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw + "/";
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      auto redirect = std::make_shared<HandlerFunc>([location](Exchange& x) {
        // Methods other than GET, HEAD included, get 307, which keeps the method and body.
        x.Redirect(x.req.method == "GET" ? 301 : 307, location);
      });
      impl_->Run(x, {redirect});
      return;
    }
  }
  // The fallback also answers a path registered only under another method.
  impl_->Run(x, {impl_->no_route});
}

// ------------------------------------------------------------------- Group

Group& Group::Use(HandlerFunc mw) {
  middleware_.push_back(std::make_shared<HandlerFunc>(std::move(mw)));
  return *this;
}

// The new group takes a copy of this group's middleware as it stands now.
Group Group::SubGroup(std::string_view prefix) { return Group(router_, prefix_ + std::string(prefix), middleware_); }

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
    if (auto err = x.req.read_body()) {
      api::ErrorMessage(x, err->status, err->message);
      // Aborting after the error answer keeps the endpoint from running.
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
  auto serve = [impl, dir](Exchange& x) {
    // The parameter starts with "/". The lambda captures impl rather than the Router, and it reads
    // no_route when serving, so a handler set later with NoRoute still applies.
    auto path = ResolveInside(dir, x.req.Param("filepath"));
    if (!path) {
      // Missing (or outside the root): the fallback answers.
      (*impl->no_route)(x);
      return;
    }
    x.File(*path);
  };
  std::string pattern = std::string(relpath) + "/*filepath";
  Handle("GET", pattern, serve);
  Handle("HEAD", pattern, serve);
}

void Group::StaticFile(std::string_view relpath, std::string file) {
  auto serve = [file](Exchange& x) { x.File(file); };
  Handle("GET", relpath, serve);
  Handle("HEAD", relpath, serve);
}

}  // namespace bk::http
