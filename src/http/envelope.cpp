/*
 * Builds the API's JSON envelopes and writes them through Exchange::JSON, and streams one large
 * JSON string as the envelope's data. StringEnvelope holds escaped text until kHoldBytes, then
 * commits status 200 and the envelope's head. After the commit, pieces go out in writes of about
 * kWriteBytes, and an error can only cut the connection.
 */
#include "http/envelope.h"

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::api {

void Success(http::Exchange& x, std::optional<boost::json::value> data) {
  boost::json::object body;
  body["code"] = 200;
  body["message"] = "success";
  if (data) body["data"] = std::move(*data);
  x.JSON(200, body);
}

namespace {
boost::json::object ErrorObject(int status, std::string_view message) {
  boost::json::object body;
  body["code"] = status;
  body["message"] = message;
  return body;
}
}  // namespace

void ErrorMessage(http::Exchange& x, int status, std::string_view message) {
  x.JSON(status, ErrorObject(status, message));
}

std::string ErrorBody(int status, std::string_view message) { return json::Marshal(ErrorObject(status, message)); }

void Error(http::Exchange& x, int status, const bk::Error* err) {
  // A null error still gets an envelope, with the generic "request failed" text.
  ErrorMessage(x, status, err ? std::string_view(err->message) : std::string_view("request failed"));
}

namespace {
constexpr std::string_view kStringEnvelopeHead = R"({"code":200,"message":"success","data":")";
}  // namespace

bool StringEnvelope::Commit() {
  committed_ = true;
  x_.res.SetHeader("Content-Type", "application/json; charset=utf-8");
  x_.res.WriteHeader(200);
  std::string out(kStringEnvelopeHead);
  out += held_;
  held_.clear();
  held_.shrink_to_fit();
  // Flush forces the headers out chunked, so the final length is never needed.
  return x_.res.Write(out) && x_.res.Flush();
}

bool StringEnvelope::Append(std::string_view piece) {
  json::AppendEscaped(held_, piece);
  // Example: escaped pieces of 600 KiB and then 500 KiB stay held after the first piece and commit
  // on the second, when held_ passes 1 MiB.
  if (!committed_) return held_.size() <= kHoldBytes || Commit();
  // After the commit, small pieces gather into writes of kWriteBytes.
  if (held_.size() < kWriteBytes) return true;
  bool ok = x_.res.Write(held_);
  held_.clear();
  return ok;
}

void StringEnvelope::Finish() {
  if (!committed_) {
    x_.res.SetHeader("Content-Type", "application/json; charset=utf-8");
    x_.res.WriteHeader(200);
    // Nothing was committed yet, so the whole envelope goes out in one write that ConnWriter can
    // send with a Content-Length.
    x_.res.Write(std::string(kStringEnvelopeHead) + held_ + "\"}");
    return;
  }
  held_ += "\"}";
  x_.res.Write(held_);
}

void StringEnvelope::Fail(int status, const bk::Error& err) {
  if (committed_) {
    // The 200 status has already gone out, so cutting the connection is the only way to keep a
    // partial string from looking complete.
    x_.res.Abort();
    return;
  }
  Error(x_, status, err);
}

}  // namespace bk::api
