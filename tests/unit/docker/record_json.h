// What the record tests share: an Engine document from its text, and the
// JSON text of a value as the API writes it.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"

namespace bk::docker::testing {

inline boost::json::object Doc(std::string_view text) { return boost::json::parse(text).as_object(); }
inline std::string JSON(const boost::json::value& v) { return json::Marshal(v); }

}  // namespace bk::docker::testing
