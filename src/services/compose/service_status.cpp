/*
 * Reads the output of "ps -a --format json" into Service records and sums them into one project
 * state. parseComposeServices accepts a whole JSON array or one object per line and builds each
 * Service with serviceFrom. Fields are read through stringField and intField, so a field of any
 * JSON type yields a value rather than an error. normalizeServiceStatus maps the tool's state text
 * onto a few words, which aggregateStatus counts. Malformed input never fails; bad entries or
 * lines are skipped.
 */
#include "services/compose/service_status.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace bk::compose {

namespace internal {

std::string stringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_double()) {
    double d = v->get_double();
    // Whole doubles below 1e21 print without a fraction or exponent, e.g. 8080.0 gives "8080";
    // others use the shortest to_chars form, e.g. 0.5 gives "0.5".
    if (std::trunc(d) == d && std::fabs(d) < 1e21) return log::Sprintf("%.0f", d);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return str::TrimSpace(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
  // Objects and arrays come back as their JSON text.
  return str::TrimSpace(json::Marshal(*v));
}

int64_t intField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    // A value above the int64 maximum is clamped to it.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    // The bound is 2^63; doubles at or past either end are clamped, because casting them would be
    // undefined; others truncate toward zero, e.g. -3.9 gives -3.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    // Surrounding spaces are trimmed first; text that does not parse gives 0, as do null and other
    // types.
    auto parsed = str::ParseInt(str::TrimSpace(v->get_string()));
    return parsed ? *parsed : 0;
  }
  return 0;
}

std::vector<Port> parsePublishers(const boost::json::value* field) {
  std::vector<Port> out;
  if (!field || !field->is_array()) return out;
  for (const auto& item : field->get_array()) {
    // Non-object entries are skipped; missing fields become "" and 0.
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    out.push_back(Port{stringField(o, "URL"), intField(o, "TargetPort"), intField(o, "PublishedPort"),
                       stringField(o, "Protocol")});
  }
  return out;
}

std::string normalizeServiceStatus(std::string_view raw) {
  std::string s = str::ToLower(str::TrimSpace(raw));
  if (s.empty()) return s;
  // "Up 3 minutes" gives "running"; "Exited (0) 2 hours ago" gives "exited". Text holding several
  // state words yields the first in this list.
  if (str::Contains(s, "running") || s.starts_with("up")) return "running";
  for (const char* state : {"exited", "paused", "restarting", "created", "dead"}) {
    if (str::Contains(s, state)) return state;
  }
  // Unrecognised text comes back lower-cased and trimmed.
  return s;
}

}  // namespace internal

std::string aggregateStatus(const std::vector<Service>& services) {
  if (services.empty()) return "stopped";
  size_t running = 0, ended = 0;
  for (const auto& s : services) {
    std::string st = str::ToLower(s.Status);
    if (st == "running") ++running;
    if (st == "exited" || st == "stopped") ++ended;
  }
  // For example, three services with two running give "partial"; two exited and one paused give
  // "stopped".
  if (running == services.size()) return "running";
  if (running > 0) return "partial";
  if (ended == services.size()) return "exited";
  return "stopped";
}

namespace {

using internal::intField;
using internal::stringField;

Service serviceFrom(const boost::json::object& o) {
  Service s;
  s.Name = stringField(o, "Service");
  // The container name is used when the service name is absent.
  if (s.Name.empty()) s.Name = stringField(o, "Name");
  std::string raw = str::FirstNonEmpty({stringField(o, "State"), stringField(o, "Status")});
  s.RawStatus = raw;
  s.Status = internal::normalizeServiceStatus(raw);
  // "unknown" only when both State and Status are empty.
  if (s.Status.empty()) s.Status = "unknown";
  s.ContainerID = str::FirstNonEmpty({stringField(o, "ID"), stringField(o, "ContainerID")});
  s.Image = stringField(o, "Image");
  s.Health = str::ToLower(str::FirstNonEmpty({stringField(o, "Health"), stringField(o, "Healthcheck")}));
  s.ExitCode = intField(o, "ExitCode");
  s.Ports = internal::parsePublishers(o.if_contains("Publishers"));
  // "Ports" is read only when "Publishers" gave nothing.
  if (s.Ports.empty()) s.Ports = internal::parsePublishers(o.if_contains("Ports"));
  return s;
}

}  // namespace

std::vector<Service> parseComposeServices(std::string_view output) {
  std::vector<Service> out;
  std::string text = str::TrimSpace(output);
  if (text.empty()) return out;
  // The array form is parsed whole: a parse error or a non-array gives no services at all, whereas
  // the line form below skips only the bad lines.
  if (text.starts_with("[")) {
    auto doc = json::Parse(text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& item : doc->get_array()) {
      if (item.is_object()) out.push_back(serviceFrom(item.get_object()));
    }
    return out;
  }
  for (const auto& raw_line : str::Split(text, "\n")) {
    std::string line = str::TrimSpace(raw_line);
    if (line.empty()) continue;
    auto doc = json::Parse(line);
    if (!doc || !doc->is_object()) continue;
    out.push_back(serviceFrom(doc->get_object()));
  }
  return out;
}

}  // namespace bk::compose
