/*
 * Writes the JSON envelope of API answers. Success always sends 200 with the message "success";
 * the error helpers repeat the HTTP status in "code".
 */
#include "common/api/response.h"

#include <boost/json/object.hpp>

namespace bk::api {

void Success(http::Exchange& x, std::optional<boost::json::value> data) {
  boost::json::object body;
  body["code"] = 200;
  body["message"] = "success";
  if (data) body["data"] = std::move(*data);
  x.JSON(200, body);
}

void ErrorMessage(http::Exchange& x, int status, std::string_view message) {
  boost::json::object body;
  body["code"] = status;
  body["message"] = message;
  x.JSON(status, body);
}

void Error(http::Exchange& x, int status, const bk::Error* err) {
  // A null error still produces a message, "request failed".
  ErrorMessage(x, status, err ? std::string_view(err->message) : std::string_view("request failed"));
}

}  // namespace bk::api
