// Small pieces shared by the endpoint methods: the per-call context, query
// flags, body decoding and small answer shapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "http/layer.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/exchange.h"

namespace bk::handlers {

// The request's context; the background one when the request carries none.
inline ContextPtr RequestContext(const http::Exchange& x) {
  return x.req.ctx ? x.req.ctx : Context::Background();
}

// The request's context with the endpoint's deadline; ended when the handler
// returns.
class CallContext {
 public:
  CallContext(const http::Exchange& x, std::chrono::steady_clock::duration limit)
      : ctx_(Context::WithTimeout(RequestContext(x), limit)) {}
  ~CallContext() { ctx_->Cancel(); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const ContextPtr& get() const { return ctx_; }

 private:
  ContextPtr ctx_;
};

// A child of the request's context for a stream, so that the handler can end
// the Engine call itself when writing to the client fails.
inline ContextPtr StreamContext(const http::Exchange& x) {
  return Context::WithCancel(RequestContext(x));
}

// A query flag: true only for the exact text "true"; fallback when absent.
inline bool QueryFlag(const http::Exchange& x, std::string_view key, bool fallback = false) {
  auto v = x.req.Query(key);
  return v ? *v == "true" : fallback;
}

inline boost::json::value Single(std::string_view key, boost::json::value v) {
  boost::json::object o;
  o[key] = std::move(v);
  return o;
}

// The value as a base-10 number that fits in 32 bits; the fallback for an
// empty text, a sign, blanks, letters, overflow or 0.
inline uint32_t parseUintQuery(std::string_view value, uint32_t fallback) {
  auto v = str::ParseUint(value, 32);
  if (!v || *v == 0) return fallback;
  return static_cast<uint32_t>(*v);
}

}  // namespace bk::handlers
