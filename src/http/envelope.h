// The envelope of every JSON answer of the API:
// {"code": <HTTP status repeated>, "message": "success" or the error's text,
//  "data": <result, left out when the handler passes none>}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "http/layer.h"
#include "http/exchange.h"

namespace bk::api {

// HTTP 200 {"code":200,"message":"success","data":...}; no data key when
// `data` is nothing.
void Success(http::Exchange& x, std::optional<boost::json::value> data = std::nullopt);
// HTTP status {"code":status,"message":<err text or "request failed">}.
void Error(http::Exchange& x, int status, const bk::Error* err);
inline void Error(http::Exchange& x, int status, const bk::Error& err) { Error(x, status, &err); }
// The same with a plain message.
void ErrorMessage(http::Exchange& x, int status, std::string_view message);
// The text of an error envelope, for answers written before any handler runs.
std::string ErrorBody(int status, std::string_view message);

// A success envelope whose `data` is one JSON string given in pieces, so
// that a large text (a container log) never sits whole in memory. Up to
// kHoldBytes of escaped text are held back: an error before then is still
// answered with an error envelope; later the pieces stream out, and an error
// cuts the answer (Abort) rather than end it as if it were complete.
class StringEnvelope {
 public:
  static constexpr size_t kHoldBytes = 1u << 20;
  static constexpr size_t kWriteBytes = 64u << 10;

  explicit StringEnvelope(http::Exchange& x) : x_(x) {}
  // False when the client is gone.
  bool Append(std::string_view piece);
  // Closes the string and the envelope.
  void Finish();
  // Answers the error: the error envelope while nothing was sent, else the
  // answer is cut.
  void Fail(int status, const bk::Error& err);

 private:
  bool Commit();

  http::Exchange& x_;
  std::string held_;
  bool committed_ = false;
};

}  // namespace bk::api
