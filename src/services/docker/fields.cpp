/*
 * Reads loosely typed fields of the Engine's JSON into the shared string list and map types, and
 * writes an optional map back as null or an object. A missing or wrongly typed key reads as
 * nothing, and an empty one reads as an empty value, so the record writers can emit null for the
 * first and {} or [] for the second.
 */
#include "services/docker/fields.h"

#include <algorithm>

#include "base/json.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;


}  // namespace

// ---- reading Engine documents ----

OptStringList ListOf(const object& o, std::string_view key) {
  const array* a = json::GetArray(o, key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  // Entries keep their positions, so ["a", 1] reads as {"a", ""} and the list always has as many
  // entries as the Engine sent.
  for (const auto& v : *a) out.emplace_back(v.is_string() ? std::string(v.get_string()) : std::string());
  return out;
}

OptStringMap MapOf(const object& o, std::string_view key) {
  const object* m = json::GetObject(o, key);
  if (!m) return std::nullopt;
  StringMap out;
  for (const auto& kv : *m) {
    // A non-string value keeps its key with an empty text rather than being dropped.
    out[std::string(kv.key())] = kv.value().is_string() ? std::string(kv.value().get_string()) : "";
  }
  return out;
}

std::vector<std::string> SortedKeys(const object* o) {
  std::vector<std::string> out;
  if (!o) return out;
  for (const auto& kv : *o) out.emplace_back(kv.key());
  // Sorting makes the result independent of the order in which the Engine sent the keys.
  std::sort(out.begin(), out.end());
  return out;
}

std::string WithoutLeadingSlash(std::string s) {
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

std::string FirstName(const object& summary) {
  const array* names = json::GetArray(summary, "Names");
  if (!names || names->empty() || !(*names)[0].is_string()) return "";
  return WithoutLeadingSlash(std::string((*names)[0].get_string()));
}

// ---- writing records ----

value OptMap(const OptStringMap& m) {
  if (!m) return nullptr;
  return json::StringMap(*m);
}

}  // namespace bk::docker
