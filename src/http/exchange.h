// One request/response pair travelling through a chain of handlers, and the
// handler type itself.
#pragma once

#include <functional>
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

}  // namespace bk::http
