// The field types the engine service's records share, and the helpers their
// files use to read the Engine's documents and the front end's request
// bodies and to write optional fields.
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

// ---- reading request bodies ----
// Errors read "json: cannot unmarshal <kind> into field \"<key>\" of type <type>".

// A number from 0 to 65535 under key; absent or null leaves out unchanged.
Status ReadUint16(const boost::json::object& o, std::string_view key, uint16_t& out);
// A map of strings under key; absent or null leaves out unchanged.
Status ReadOptMap(const boost::json::object& o, std::string_view key, OptStringMap& out);
// The objects of a list field (null entries read as {}); an error when it
// is not a list of objects named by type.
Result<std::vector<const boost::json::object*>> ReadObjects(const boost::json::object& o, std::string_view key,
                                                            std::string_view type);

// Returns the error of a failed read from the enclosing Result function.
#define BK_READ(expr) \
  if (auto st_ = (expr); !st_) return Fail(st_.error())

}  // namespace bk::docker
