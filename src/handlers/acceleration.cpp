#include "handlers/acceleration.h"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "base/json.h"
#include "base/strings.h"
#include "handlers/common.h"

namespace bk::handlers {
namespace {

// The new cache path of an enable request; a body that is missing, empty,
// not JSON or without a string "cachePath" gives none.
std::string cachePathOf(const http::Exchange& x) {
  if (str::TrimSpace(x.req.body).empty()) return "";
  auto doc = json::Parse(x.req.body);
  if (!doc || !doc->is_object()) return "";
  std::string path;
  if (!json::Read(doc->get_object(), "cachePath", path)) return "";
  return path;
}

template <class T>
void answer(http::Exchange& x, const acceleration::APIResult<T>& res) {
  if (!res) return writeAccelerationError(x, res.error());
  api::Success(x, boost::json::value_from(*res));
}

}  // namespace

void writeAccelerationError(http::Exchange& x, const acceleration::APIError& err) {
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
