// The envelope of every JSON answer of the API:
// {"code": <HTTP status repeated>, "message": "success" or the error's text,
//  "data": <result, left out when the handler passes none>}.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/http/router.h"

namespace bk::api {

// HTTP 200 {"code":200,"message":"success","data":...}; no data key when
// `data` is nothing.
void Success(http::Exchange& x, std::optional<boost::json::value> data = std::nullopt);
// HTTP status {"code":status,"message":<err text or "request failed">}.
void Error(http::Exchange& x, int status, const bk::Error* err);
inline void Error(http::Exchange& x, int status, const bk::Error& err) { Error(x, status, &err); }
// The same with a plain message.
void ErrorMessage(http::Exchange& x, int status, std::string_view message);

}  // namespace bk::api
