/*
 * Wraps EngineClient calls in the shapes the operation files use: a JSON answer checked to be a
 * list or an object, a call whose answer only has to succeed, and a one-call operation that first
 * opens a client from the environment. Errors from the client pass up unchanged. Only an answer of
 * the wrong JSON shape gets a message of its own, worded by UnexpectedAnswer.
 */
#include "services/docker/engine_calls.h"

#include "base/url.h"

namespace bk::docker {
namespace {

Error UnexpectedAnswer(std::string_view what) {
  return Error("cannot read the Docker Engine's answer: expected " + std::string(what));
}

}  // namespace

std::string Segment(std::string_view name) { return url::PathEscape(name); }

Result<boost::json::array> GetList(EngineClient& c, const ContextPtr& ctx, std::string_view path, const Query& q) {
  auto doc = c.DoJSON(ctx, "GET", path, q);
  if (!doc) return Fail(doc.error());
  // A JSON null answer is taken as an empty list rather than as an error.
  if (doc->is_null()) return boost::json::array();
  if (!doc->is_array()) return Fail(UnexpectedAnswer("a list"));
  return std::move(doc->get_array());
}

Result<boost::json::object> CallForObject(EngineClient& c, const ContextPtr& ctx, std::string_view method,
                                          std::string_view path, const Query& q, const boost::json::value* body) {
  auto doc = c.DoJSON(ctx, method, path, q, body);
  if (!doc) return Fail(doc.error());
  // A list, string or null answer fails here even when the call itself succeeded.
  if (!doc->is_object()) return Fail(UnexpectedAnswer("an object"));
  return std::move(doc->get_object());
}

Status Call(EngineClient& c, const ContextPtr& ctx, std::string_view method, std::string_view path, const Query& q,
            const boost::json::value* body) {
  auto r = c.Do(ctx, method, path, q, body);
  if (!r) return Fail(r.error());
  return {};
}

Status ConnectAndCall(const ContextPtr& ctx, std::string_view method, std::string_view path, const Query& q,
                      const boost::json::value* body) {
  auto c = Connect(ctx);
  if (!c) return Fail(c.error());
  // The client lives in c, so it is released when this returns, after the call and on every way
  // out.
  return Call(**c, ctx, method, path, q, body);
}

}  // namespace bk::docker
