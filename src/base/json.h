// JSON helpers over Boost.JSON.
//
// Records turn into JSON one way: a tag_invoke(value_from_tag, ...) beside
// each record builds its object key by key, so keys come out in field order;
// the Put* helpers honour "omitted when empty". Marshal is the printer of the
// wire: '<', '>' and '&' are escaped as \u003c, \u003e, \u0026, and whole
// numbers stored as doubles are written without an exponent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace bk::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Compact text.
std::string Marshal(const value& v);
// Appends the inside of a JSON string holding s (no quotes), escaped as
// Marshal escapes it. Pieces of one text may be escaped one by one.
void AppendEscaped(std::string& out, std::string_view s);
// Writes one object straight into out, the same text Marshal prints for
// the equivalent value: for records sent in bulk (log lines), where building
// a value per record would cost more than the record itself.
//   json::ObjectWriter(out).String("line", l).StringOmitEmpty("timestamp", t).End();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter& String(std::string_view key, std::string_view v);
  ObjectWriter& StringOmitEmpty(std::string_view key, std::string_view v);
  void End();

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};
// Two-space indented text; with sort_keys the keys of every object are
// written in byte order (as for a generic map), else in insertion order.
std::string MarshalIndent(const value& v, bool sort_keys = true);

// Largest document Parse accepts.
inline constexpr size_t kMaxDocument = 64u << 20;
// Parses one JSON document; text after it (other than blanks), text that is
// not JSON, or a document over max_size is an error. The document's nodes
// live in one arena that goes with the last value taken from it: copy a
// small piece of a large document that is kept for long.
Result<value> Parse(std::string_view text, size_t max_size = kMaxDocument);

// Omitted-when-empty writers.
void PutOmitEmpty(object& o, std::string_view key, const std::string& v);
void PutOmitEmpty(object& o, std::string_view key, int64_t v);
void PutOmitEmpty(object& o, std::string_view key, bool v);

// Lists: an unset list is null, an empty one [].
value StringList(const std::vector<std::string>& v);
value StringList(const std::optional<std::vector<std::string>>& v);
value StringMap(const std::map<std::string, std::string>& m);

// Field readers for request bodies. The key is matched exactly first, then
// ignoring ASCII case. An absent key or null leaves `out` unchanged; a value
// of the wrong type is an error such as
// "json: cannot unmarshal number into field \"name\" of type string".
Status Read(const object& o, std::string_view key, std::string& out);
Status Read(const object& o, std::string_view key, bool& out);
Status Read(const object& o, std::string_view key, int64_t& out);
Status Read(const object& o, std::string_view key, uint64_t& out);
Status Read(const object& o, std::string_view key, double& out);
Status Read(const object& o, std::string_view key, std::vector<std::string>& out);
Status Read(const object& o, std::string_view key, std::optional<std::vector<std::string>>& out);
Status Read(const object& o, std::string_view key, std::map<std::string, std::string>& out);
// The value under key (exact, then ASCII case-insensitive); null when absent.
const value* Find(const object& o, std::string_view key);

// Typed lookups on generic documents (Engine answers): the value when the key
// holds that type, else the fallback.
std::string GetString(const object& o, std::string_view key, std::string_view fallback = "");
int64_t GetInt(const object& o, std::string_view key, int64_t fallback = 0);
uint64_t GetUint(const object& o, std::string_view key, uint64_t fallback = 0);
bool GetBool(const object& o, std::string_view key, bool fallback = false);
const object* GetObject(const object& o, std::string_view key);
const array* GetArray(const object& o, std::string_view key);

// Name of a value's JSON kind ("string", "number", "object", "array",
// "bool", "null").
std::string KindName(const value& v);
// The text of a value that does not fit where it is read:
// "json: cannot unmarshal <kind> into <target>", kind as KindName gives it.
std::string UnmarshalText(std::string_view kind, std::string_view target);
// A field of the wrong type (kInvalid):
// "json: cannot unmarshal <kind> into field \"<key>\" of type <type>".
Error FieldTypeError(std::string_view kind, std::string_view key, std::string_view type);

}  // namespace bk::json
