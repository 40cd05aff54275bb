// The Engine calls the engine service's operation files share: the path
// segment of a name, an answer read as a list or as an object, a list's
// entries mapped to records, and a call whose answer has no body.
#pragma once

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "services/docker/engine_client.h"

namespace bk::docker {

// A name or id as one escaped path segment.
std::string Segment(std::string_view name);

// GET of a list; a null answer is an empty list, anything but a list is
// "cannot read the Docker Engine's answer: expected a list".
Result<boost::json::array> GetList(EngineClient& c, const ContextPtr& ctx, std::string_view path,
                                   const Query& q = {});
// A call answered by an object; anything else is
// "cannot read the Docker Engine's answer: expected an object".
Result<boost::json::object> CallForObject(EngineClient& c, const ContextPtr& ctx, std::string_view method,
                                          std::string_view path, const Query& q = {},
                                          const boost::json::value* body = nullptr);
// A call whose answer body is not read for meaning.
Status Call(EngineClient& c, const ContextPtr& ctx, std::string_view method, std::string_view path,
            const Query& q = {}, const boost::json::value* body = nullptr);
// An operation of one such call: a client from the environment, then the call.
Status ConnectAndCall(const ContextPtr& ctx, std::string_view method, std::string_view path, const Query& q = {},
                      const boost::json::value* body = nullptr);

// The objects of an Engine list, each mapped to a record; other entries are
// left out.
template <class Map>
auto MapEach(const boost::json::array& list, Map map) {
  std::vector<decltype(map(std::declval<const boost::json::object&>()))> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (e.is_object()) out.push_back(map(e.get_object()));
  }
  return out;
}

}  // namespace bk::docker
