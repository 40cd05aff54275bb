// A small router: groups with middleware chains, ":name" parameters matched
// on the unescaped path, a fallback handler, trailing-slash redirects (301
// for GET, 307 otherwise) and static files read at request time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/layer.h"

namespace bk::http {

class Router;

// Routes under a common prefix sharing middleware.
class Group {
 public:
  // Adds middleware to the group; routes registered afterwards run it.
  Group& Use(HandlerFunc mw);
  Group SubGroup(std::string_view prefix);
  void Handle(std::string_view method, std::string_view path, HandlerFunc h);
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void HEAD(std::string_view path, HandlerFunc h) { Handle("HEAD", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Handle("DELETE", path, std::move(h)); }
  // GET and HEAD of relpath + "/*filepath" serve files from dir; a missing
  // file goes to the router's fallback.
  void Static(std::string_view relpath, std::string dir);
  // GET and HEAD of relpath serve one file.
  void StaticFile(std::string_view relpath, std::string file);
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<std::shared_ptr<HandlerFunc>> mws)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<std::shared_ptr<HandlerFunc>> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Engine-wide middleware, run before every route and the fallback. The
  // request body is read after all middleware (engine-wide and the
  // group's), right before a route's handler: a request that middleware
  // refuses costs no body memory. A body that cannot be read is answered
  // 400, 408 or 413.
  void Use(HandlerFunc mw);
  // The root group (prefix "").
  Group Root();
  // The handler for paths that match no route and methods a path lacks.
  void NoRoute(HandlerFunc h);
  // Dispatches one request.
  void Serve(Request& req, ResponseWriter& res);

  struct Impl;

 private:
  friend class Group;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bk::http
