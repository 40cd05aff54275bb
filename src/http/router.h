// A small router: groups with middleware chains, ":name" parameters matched
// on the unescaped path, a fallback handler, trailing-slash redirects (301
// for GET, 307 otherwise) and static files read at request time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "http/layer.h"
#include "http/request.h"

namespace bk::http {

class Exchange;
using HandlerFunc = std::function<void(Exchange&)>;

// One request/response pair travelling through a handler chain.
class Exchange {
 public:
  Exchange(Request& req, ResponseWriter& res) : req(req), res(res) {}
  Request& req;
  ResponseWriter& res;

  // Runs the rest of the chain; used by middleware.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  std::string Param(std::string_view name) const { return req.Param(name); }

  // Writes a whole JSON answer (compact, "application/json; charset=utf-8").
  void JSON(int status, const boost::json::value& body);
  // Writes a redirect to location.
  void Redirect(int status, std::string_view location);
  // Serves a file: content type from the name; directories get their
  // index.html or a listing. A missing file: plain 404 "404 page not found".
  void File(const std::string& path);
  // Sets a cookie (Path, Max-Age, HttpOnly, SameSite=Lax as given).
  void SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                 bool http_only);

  // Used by the router.
  void SetChain(std::vector<const HandlerFunc*> chain) {
    chain_ = std::move(chain);
    index_ = 0;
  }

 private:
  std::vector<const HandlerFunc*> chain_;
  size_t index_ = 0;
  bool aborted_ = false;
};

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

// The access log on standard output, one line per request: local time,
// status, method, quoted path with query, duration and the peer address:
// "2026/01/02 15:04:05 200 GET "/apps/berthkeeper/api/status" 1.204ms remote=127.0.0.1:5100"
HandlerFunc RequestLogger();
// Catches exceptions escaping a handler: report and stack on standard error,
// 500 when nothing was written yet.
HandlerFunc Recovery();

}  // namespace bk::http
