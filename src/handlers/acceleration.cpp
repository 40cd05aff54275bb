/*
 * Turns accelerator results into HTTP answers. Each endpoint builds a CallContext with its own
 * deadline, calls the adapter, and passes the result to answer, which writes the success envelope
 * or the accelerator's error body. Status skips answer because its result carries no error.
 */
#include "handlers/acceleration.h"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"

namespace bk::handlers {
namespace {

// The new cache path of an enable request; a body that does not decode
// (missing, empty, not JSON, no string "cachePath") gives none.
std::string cachePathOf(const http::Exchange& x) {
  // A failed decode gives an empty path, so Enable is still called, with "".
  auto req = DecodeBody<EnableAccelerationRequest>(x);
  return req ? req->CachePath : "";
}

template <class T>
void answer(http::Exchange& x, const acceleration::APIResult<T>& res) {
  // The overload is picked by the error's type: APIError keeps its own status, while any other
  // Error becomes 500.
  if (!res) return writeAccelerationError(x, res.error());
  api::Success(x, boost::json::value_from(*res));
}

}  // namespace

void writeAccelerationError(http::Exchange& x, const acceleration::APIError& err) {
  // An error with StatusCode 0 goes out as 400; for example, 0 gives 400 and 409 stays 409.
  x.JSON(err.StatusCode == 0 ? 400 : err.StatusCode, boost::json::value_from(err));
}

void writeAccelerationError(http::Exchange& x, const Error& err) {
  boost::json::object body;
  body["code"] = "acceleration_error";
  body["message"] = err.message;
  x.JSON(500, body);
}

void AccelerationHandler::AccelerationStatus(X& x) {
  CallContext ctx(x, kStatusTimeout);
  api::Success(x, boost::json::value_from(accel_.Status(ctx.get())));
}

void AccelerationHandler::EnableAcceleration(X& x) {
  // The body is read before the CallContext is made, so the deadline is set after decoding.
  std::string cache_path = cachePathOf(x);
  CallContext ctx(x, kEnableTimeout);
  answer(x, accel_.Enable(ctx.get(), cache_path));
}

void AccelerationHandler::DisableAcceleration(X& x) {
  CallContext ctx(x, kDisableTimeout);
  answer(x, accel_.Disable(ctx.get()));
}

void AccelerationHandler::RefreshAcceleration(X& x) {
  CallContext ctx(x, kRefreshTimeout);
  answer(x, accel_.Refresh(ctx.get()));
}

void AccelerationHandler::CleanupAccelerationCache(X& x) {
  CallContext ctx(x, kCleanupTimeout);
  answer(x, accel_.CleanupCache(ctx.get()));
}

}  // namespace bk::handlers
