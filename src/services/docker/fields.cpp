#include "services/docker/fields.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

Error TypeError(std::string_view kind, std::string_view key, std::string_view type) {
  return json::FieldTypeError(kind, key, type);
}

}  // namespace

// ---- reading Engine documents ----

OptStringList ListOf(const object& o, std::string_view key) {
  const array* a = json::GetArray(o, key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& v : *a) out.emplace_back(v.is_string() ? std::string(v.get_string()) : std::string());
  return out;
}

OptStringMap MapOf(const object& o, std::string_view key) {
  const object* m = json::GetObject(o, key);
  if (!m) return std::nullopt;
  StringMap out;
  for (const auto& kv : *m) {
    out[std::string(kv.key())] = kv.value().is_string() ? std::string(kv.value().get_string()) : "";
  }
  return out;
}

std::vector<std::string> SortedKeys(const object* o) {
  std::vector<std::string> out;
  if (!o) return out;
  for (const auto& kv : *o) out.emplace_back(kv.key());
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

// ---- reading request bodies ----

Status ReadUint16(const object& o, std::string_view key, uint16_t& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(json::KindName(*v), key, "uint16"));
  bool ok = false;
  uint64_t n = 0;
  if (v->is_int64()) {
    ok = v->get_int64() >= 0 && v->get_int64() <= 65535;
    n = static_cast<uint64_t>(v->get_int64());
  } else if (v->is_uint64()) {
    ok = v->get_uint64() <= 65535;
    n = v->get_uint64();
  } else {
    double d = v->get_double();
    ok = d >= 0 && d <= 65535 && std::trunc(d) == d;
    n = ok ? static_cast<uint64_t>(d) : 0;
  }
  if (!ok) return Fail(TypeError("number " + json::Marshal(*v), key, "uint16"));
  out = static_cast<uint16_t>(n);
  return {};
}

Status ReadOptMap(const object& o, std::string_view key, OptStringMap& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  StringMap m;
  if (auto st = json::Read(o, key, m); !st) return st;
  out = std::move(m);
  return {};
}

Result<std::vector<const object*>> ReadObjects(const object& o, std::string_view key, std::string_view type) {
  std::vector<const object*> out;
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Fail(TypeError(json::KindName(*v), key, "[]" + std::string(type)));
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      static const object kEmpty;
      out.push_back(&kEmpty);
      continue;
    }
    if (!e.is_object()) return Fail(TypeError(json::KindName(e), key, type));
    out.push_back(&e.get_object());
  }
  return out;
}

}  // namespace bk::docker
