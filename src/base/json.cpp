/*
 * Prints Boost.JSON values as text and reads typed fields out of parsed objects. Marshal and
 * MarshalIndent both go through the recursive Write, which escapes every string with AppendEscaped
 * and formats every double with WriteDouble; ObjectWriter produces the same escaping without
 * building a value. Parse bounds size and nesting before handing text to Boost.JSON. The Read
 * overloads locate keys through Find and report mismatches as kInvalid errors from FieldTypeError,
 * while the Get* lookups match only the exact key and fall back quietly.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

namespace bk::json {
namespace {

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

// Bytes that need more than themselves inside a JSON string: control
// characters, the quote, the backslash, '<', '>', '&', and 0xE2, the lead
// byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kSpecial = [] {
  // A byte-indexed table keeps the scan in AppendEscaped to one lookup per byte; bytes from 0x80
  // up other than 0xE2 are not special, so UTF-8 text passes through as it is.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xE2] = true;
  return t;
}();

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // Plain runs are copied whole.
    size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    i = run;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == 0xE2) {
          if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out.push_back(static_cast<char>(c));
          }
        } else {  // other control characters, '<', '>', '&'
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
    ++i;
  }
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view v) {
  Key(key);
  WriteString(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::StringOmitEmpty(std::string_view key, std::string_view v) {
  // An empty value writes neither the key nor the value.
  if (!v.empty()) String(key, v);
  return *this;
}

void ObjectWriter::Key(std::string_view key) {
  // The opening brace is written with the first key, so a writer must finish with End(), which
  // writes "{" itself when no key came, giving "{}".
  out_.push_back(first_ ? '{' : ',');
  first_ = false;
  WriteString(out_, key);
  out_.push_back(':');
}

void ObjectWriter::End() {
  if (first_) out_.push_back('{');
  out_.push_back('}');
}

namespace {

void WriteDouble(std::string& out, double d) {
  // NaN and infinities have no JSON form and become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero and magnitudes in [1e-6, 1e21) use fixed form, so 3.0 prints "3" and 1e20 prints
  // twenty-one digits; others use scientific form. to_chars without a precision gives the shortest
  // text that reads back to the same double.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

void Write(std::string& out, const value& v, int indent, int depth, bool sort_keys) {
  // With indent < 0 (Marshal) no newlines or spaces are written; otherwise each element sits on
  // its own line indented depth * indent spaces.
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: WriteDouble(out, v.get_double()); break;
    case boost::json::kind::string: WriteString(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        Write(out, a[i], indent, depth + 1, sort_keys);
      }
      // Empty arrays and objects print as [] and {} with no inner line break.
      if (!a.empty()) newline(depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // Pointers to the members are sorted rather than the object itself, so the value is
      // untouched; without sort_keys the object's own member order is kept.
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(o.size());
      for (const auto& kv : o) items.push_back(&kv);
      if (sort_keys) {
        std::sort(items.begin(), items.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      out.push_back('{');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        WriteString(out, items[i]->key());
        out.push_back(':');
        // Indented output puts one space after each colon.
        if (indent >= 0) out.push_back(' ');
        Write(out, items[i]->value(), indent, depth + 1, sort_keys);
      }
      if (!items.empty()) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

Error TypeError(const value& v, std::string_view key, std::string_view type) {
  return FieldTypeError(KindName(v), key, type);
}

}  // namespace

std::string UnmarshalText(std::string_view kind, std::string_view target) {
  return "json: cannot unmarshal " + std::string(kind) + " into " + std::string(target);
}

Error FieldTypeError(std::string_view kind, std::string_view key, std::string_view type) {
  return Error(UnmarshalText(kind, "field \"" + std::string(key) + "\" of type " + std::string(type)),
               ErrorKind::kInvalid);
}

std::string Marshal(const value& v) {
  std::string out;
  // indent -1 with no sorting gives compact text in member order.
  Write(out, v, -1, 0, false);
  return out;
}

std::string MarshalIndent(const value& v, bool sort_keys) {
  std::string out;
  Write(out, v, 2, 0, sort_keys);
  return out;
}

Result<value> Parse(std::string_view text, size_t max_size) {
  // An oversized text is refused without being parsed.
  if (text.size() > max_size) {
    return Fail("json document is larger than " + std::to_string(max_size) + " bytes");
  }
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Nesting deeper than 512 arrays or objects fails the parse.
  opts.max_depth = 512;
  // One arena per document, its first block about the size of the text
  // (a tree takes about as much): the nodes are allocated in a block or two
  // and freed at once when the last value taken from it goes.
  auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>(text.size());
  value v = boost::json::parse(text, ec, std::move(arena), opts);
  // Syntax errors and trailing text both surface here as kInvalid "invalid JSON: ..." errors.
  if (ec) return Fail("invalid JSON: " + ec.message(), ErrorKind::kInvalid);
  return v;
}

// "", zero and false leave the key out entirely.
void PutOmitEmpty(object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutOmitEmpty(object& o, std::string_view key, int64_t v) {
  if (v != 0) o[key] = v;
}
void PutOmitEmpty(object& o, std::string_view key, bool v) {
  if (v) o[key] = v;
}

value StringList(const std::vector<std::string>& v) {
  array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

value StringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return StringList(*v);
}

value StringMap(const std::map<std::string, std::string>& m) {
  object o;
  // std::map iterates in key order, so the object's keys come out sorted.
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string KindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    // int64, uint64 and double all report "number".
    default: return "number";
  }
}

const value* Find(const object& o, std::string_view key) {
  // The exact match is a direct lookup; only on a miss are all members scanned, and the first
  // equal under ASCII case folding wins, e.g. key "name" finds "Name".
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &kv.value();
  }
  return nullptr;
}

Status Read(const object& o, std::string_view key, std::string& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = std::string(v->get_string());
  return {};
}

Status Read(const object& o, std::string_view key, bool& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return Fail(TypeError(*v, key, "bool"));
  out = v->get_bool();
  return {};
}

Status Read(const object& o, std::string_view key, int64_t& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  // A uint64 up to INT64_MAX and a whole double under 9.2e18 in magnitude are also accepted, so
  // 3.0 reads as 3, while 3.5 or 1e19 is an error.
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(v->get_uint64());
  else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && std::fabs(v->get_double()) < 9.2e18) out = static_cast<int64_t>(v->get_double());
  else return Fail(TypeError(*v, key, "int64"));
  return {};
}

Status Read(const object& o, std::string_view key, uint64_t& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  // Negative integers and negative or fractional doubles are refused, e.g. -1 gives "json: cannot
  // unmarshal number into field ... of type uint64".
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<uint64_t>(v->get_int64());
  else if (v->is_double() && v->get_double() >= 0 && std::trunc(v->get_double()) == v->get_double() && v->get_double() < 1.8e19) out = static_cast<uint64_t>(v->get_double());
  else return Fail(TypeError(*v, key, "uint64"));
  return {};
}

Status Read(const object& o, std::string_view key, double& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(*v, key, "float64"));
  // Any number kind is accepted and converted to double.
  out = v->to_number<double>();
  return {};
}

Status Read(const object& o, std::string_view key, std::vector<std::string>& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]string"));
  // Items gather in a local vector, so out is unchanged when an element fails; a null element
  // becomes "".
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) { items.emplace_back(); continue; }
    if (!e.is_string()) return Fail(TypeError(e, key, "string"));
    items.emplace_back(e.get_string());
  }
  out = std::move(items);
  return {};
}

Status Read(const object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const value* v = Find(o, key);
  if (!v) return {};
  // Unlike the other readers, null here resets out to nullopt, keeping an unset list apart from an
  // empty one.
  if (v->is_null()) { out.reset(); return {}; }
  std::vector<std::string> items;
  // The plain vector reader does the element checks.
  if (auto st = Read(o, key, items); !st) return st;
  out = std::move(items);
  return {};
}

Status Read(const object& o, std::string_view key, std::map<std::string, std::string>& out) {
  const value* v = Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Fail(TypeError(*v, key, "map[string]string"));
  std::map<std::string, std::string> m;
  for (const auto& kv : v->get_object()) {
    // A null member becomes "", and the map replaces out only after every member has passed.
    if (kv.value().is_null()) { m[std::string(kv.key())] = ""; continue; }
    if (!kv.value().is_string()) return Fail(TypeError(kv.value(), key, "string"));
    m[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  out = std::move(m);
  return {};
}

std::string GetString(const object& o, std::string_view key, std::string_view fallback) {
  // The Get* lookups match the key exactly, with no case-insensitive fallback.
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::string(fallback);
  return std::string(it->value().get_string());
}

int64_t GetInt(const object& o, std::string_view key, int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return fallback;
  const value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  // A uint64 above INT64_MAX is clamped to INT64_MAX.
  if (v.is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v.get_uint64(), INT64_MAX));
  // A number past the range of the type stays at its end (a plain
  // conversion of such a double is undefined).
  double d = std::trunc(v.get_double());
  // 9.2233720368547758e18 is 2^63 as a double: 1e19 gives INT64_MAX and -1e19 gives INT64_MIN.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

uint64_t GetUint(const object& o, std::string_view key, uint64_t fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return fallback;
  const value& v = it->value();
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) return static_cast<uint64_t>(v.get_int64());
  double d = std::trunc(v.get_double());
  // Doubles at or past 2^64 give UINT64_MAX, zero or negative ones give 0, and fractions are
  // dropped, so 2.9 gives 2.
  if (d >= 1.8446744073709552e19) return UINT64_MAX;
  if (d <= 0) return 0;
  return static_cast<uint64_t>(d);
}

bool GetBool(const object& o, std::string_view key, bool fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return fallback;
  return it->value().get_bool();
}

const object* GetObject(const object& o, std::string_view key) {
  auto it = o.find(key);
  // Null when the key is absent or holds another kind; the pointer points into o.
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

const array* GetArray(const object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

}  // namespace bk::json
