// The field types the Engine's records share, and the helpers their files
// use to read the Engine's documents and to write optional fields (the
// front end's request bodies are read by the handlers, handlers/requests).
//
// Maps and lists that the Engine may send as null are optional: an absent
// one is written as null, an empty one as {} or [].
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace bk::docker {

using StringMap = std::map<std::string, std::string>;
using OptStringMap = std::optional<StringMap>;
using OptStringList = std::optional<std::vector<std::string>>;

// ---- reading Engine documents ----

// The strings of a list field (an entry that is not a string reads as "");
// nothing when the key does not hold a list.
OptStringList ListOf(const boost::json::object& o, std::string_view key);
// The string values of a map field (other values read as ""); nothing when
// the key does not hold an object.
OptStringMap MapOf(const boost::json::object& o, std::string_view key);
// The keys of an object used as a set, sorted; none for null.
std::vector<std::string> SortedKeys(const boost::json::object* o);
// The text without one leading "/" (the Engine's container names).
std::string WithoutLeadingSlash(std::string s);
// The first entry of a container list entry's "Names", without its leading
// "/"; "" when there is none.
std::string FirstName(const boost::json::object& summary);

// ---- writing records ----

// null for an absent map, else the map as an object.
boost::json::value OptMap(const OptStringMap& m);

}  // namespace bk::docker
