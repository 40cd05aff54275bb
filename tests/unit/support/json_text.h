// A value as the compact JSON text the server writes.
#pragma once

#include <string>

#include <boost/json/value_from.hpp>

#include "base/json.h"

namespace bk::testing {

std::string JSON(const auto& v) { return json::Marshal(boost::json::value_from(v)); }

}  // namespace bk::testing
